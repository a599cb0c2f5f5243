// Argument values: amounts, typed addresses, recipients, hashes, key files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "crypto/keypair.h"
#include "main/args.h"
#include "test_server.h"
#include "types/key_file.h"
#include "util/hex.h"

namespace qvl::cli {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// "value" for a success, else the message and its causes joined by " / ".
std::string units_outcome(std::string_view text, unsigned decimals) {
  auto r = parse_units(text, decimals);
  if (r.ok()) return std::to_string(*r);
  std::string s = r.error().message;
  // Causes are part of the outcome, so an error with an unexpected cause does not match a table
  // entry that has the message alone.
  for (const auto& c : r.error().causes) s += " / " + c;
  return s;
}

// What parse_units says of a text that is not an amount: the text, what is
// wrong with it, and how an amount is written.
std::string bad(std::string_view text, unsigned decimals, std::string_view wrong) {
  // The hint depends on the decimals: with 0 it asks for plain digits, with 2 it reads "at most 2
  // decimal places, such as 12.5".
  const std::string looks = decimals == 0 ? "write an amount as digits, such as 12"
                                          : "write an amount as digits with at most " +
                                                std::to_string(decimals) + " decimal places, such as 12.5";
  return "bad amount '" + std::string(text) + "': " + std::string(wrong) + "; " + looks;
}

constexpr std::string_view kNotNumber = "it is not a number";
constexpr std::string_view kNegative = "an amount cannot be negative";
// This is 2^64 - 1 with the point eight digits from the right; the next constant is the same
// number without a point.
constexpr std::string_view kLarge8 = "it is larger than any amount can be (184467440737.09551615)";
constexpr std::string_view kLarge0 = "it is larger than any amount can be (18446744073709551615)";

// The rows fix the order of the checks as well as the values. "x" at 20 decimals is reported as
// not a number, not as having too many decimals, while "0" at 255 is refused although its value
// would fit. At 19 decimals "1" still fits, since 10^19 is below 2^64.
TEST(ParseUnits, Table) {
  struct Case {
    const char* text;
    unsigned decimals;
    std::string want;
  } const cases[] = {
      {"1.5", 8, "150000000"},
      {"0.00000001", 8, "1"},
      {"1.", 8, "100000000"},
      {"+2", 8, "200000000"},
      {"007", 8, "700000000"},
      {"184467440737.09551615", 8, "18446744073709551615"},
      {"184467440737.09551616", 8, bad("184467440737.09551616", 8, kLarge8)},
      {"184467440738", 8, bad("184467440738", 8, kLarge8)},
      {"18446744073709551616", 8, bad("18446744073709551616", 8, kLarge8)},
      {"18446744073709551615", 0, "18446744073709551615"},
      {"18446744073709551616", 0, bad("18446744073709551616", 0, kLarge0)},
      {"", 8, bad("", 8, kNotNumber)},
      {".5", 8, bad(".5", 8, kNotNumber)},
      {"-1", 8, bad("-1", 8, kNegative)},
      {"+", 8, bad("+", 8, kNotNumber)},
      {"1e5", 8, bad("1e5", 8, kNotNumber)},
      {" 1", 8, bad(" 1", 8, kNotNumber)},
      {"1.2.3", 8, bad("1.2.3", 8, kNotNumber)},
      {"1,000", 8, bad("1,000", 8, kNotNumber)},
      {"1.000000001", 8, bad("1.000000001", 8, "it has 9 decimal places")},
      // The fraction is digits only: no sign there.
      {"1.+5", 8, bad("1.+5", 8, kNotNumber)},
      {"1.-5", 8, bad("1.-5", 8, kNotNumber)},
      {"1.+", 8, bad("1.+", 8, kNotNumber)},
      {"7.5", 2, "750"},
      {"7.55", 2, "755"},
      {"7.555", 2, bad("7.555", 2, "it has 3 decimal places")},
      {"5", 0, "5"},
      {"5.", 0, "5"},
      {"5.0", 0, bad("5.0", 0, "it has 1 decimal place")},
      {"1", 19, "10000000000000000000"},
      {"1", 20, "bad amount '1': 20 decimal places are more than an amount can carry (19)"},
      {"0", 255, "bad amount '0': 255 decimal places are more than an amount can carry (19)"},
      {"x", 20, bad("x", 20, kNotNumber)},
      {"-5", 0, bad("-5", 0, kNegative)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(units_outcome(c.text, c.decimals), c.want) << c.text << " @" << c.decimals;
}

// An independent reading of the same rules for the differential run: the
// result is built as a decimal digit string and compared with 2^64 - 1 as
// text, so no integer arithmetic is shared with the code under test.
std::string reference_units(const std::string& text, unsigned decimals) {
  // Only the first point splits the text. For "1.2.3" the fraction is "2.3", which then fails as
  // not being digits; without a point, substr takes the whole text.
  const size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // The length of the fraction is checked before its characters, so "1.2.3" at 2 decimals is
  // reported as having 3 decimal places. The padding further down relies on this check: it
  // subtracts the length from decimals without underflow.
  if (frac.size() > decimals) {
    return bad(text, decimals,
               "it has " + std::to_string(frac.size()) + " decimal place" + (frac.size() == 1 ? "" : "s"));
  }
  const std::string kMax = "18446744073709551615";
  auto digits_only = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  // Without leading zeros, a shorter digit string is the smaller number, and strings of equal
  // length compare as text in numeric order. For a text of zeros find_first_not_of returns npos;
  // min turns that into erasing everything, and the empty rest fits.
  auto fits = [&](std::string d) {
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    return d.size() < kMax.size() || (d.size() == kMax.size() && d <= kMax);
  };
  // The largest amount at these decimals, as digits with its point.
  std::string largest = kMax;
  if (decimals > 0) {
    // With 20 or more decimals the digits need leading zeros before the point can go in. At 20
    // decimals one zero is added, giving 0.18446744073709551615.
    if (largest.size() <= decimals) largest.insert(0, decimals + 1 - largest.size(), '0');
    largest.insert(largest.size() - decimals, ".");
  }
  const std::string large = "it is larger than any amount can be (" + largest + ")";
  // Returns an empty string if the part is acceptable, else the full message. The sign test looks
  // at the whole text, so "-x" counts as negative and not as a non-number.
  auto read = [&](std::string s, bool plus) -> std::string {
    if (plus && !s.empty() && s[0] == '+') s.erase(0, 1);
    if (digits_only(s) && fits(s)) return {};
    if (text[0] == '-') return bad(text, decimals, kNegative);
    return bad(text, decimals, digits_only(s) ? large : std::string(kNotNumber));
  };
  // The whole part is judged before the fraction, so the first fault from the left decides the
  // message. Once it passes, it holds at least one digit, which makes whole[0] valid below.
  if (auto e = read(whole, true); !e.empty()) return e;
  if (whole[0] == '+') whole.erase(0, 1);
  if (!frac.empty()) {
    // Padding gives the fraction its value in smallest units: "5" at 8 decimals becomes 50000000.
    // At 20 decimals ".5" becomes 5 * 10^19, which is too large, while ".1" becomes 10^19, which
    // fits and goes on to the limit below.
    frac.append(decimals - frac.size(), '0');
    if (auto e = read(frac, false); !e.empty()) return e;
  }
  // This limit comes after both parts have been read, so text that is no number, or a part that is
  // too large by itself, is reported as such even with too many decimals.
  if (decimals > 19)
    return "bad amount '" + text + "': " + std::to_string(decimals) +
           " decimal places are more than an amount can carry (19)";
  // whole * 10^decimals + frac, as digits.
  std::string w = whole + std::string(decimals, '0');
  std::string f = frac.empty() ? "0" : frac;
  std::string sum;
  int carry = 0;
  // Adds column by column from the right, taking 0 where the shorter number has run out. "1.5" at
  // 8 decimals is 100000000 + 50000000.
  for (size_t i = 0; i < std::max(w.size(), f.size()); ++i) {
    const int a = i < w.size() ? w[w.size() - 1 - i] - '0' : 0;
    const int b = i < f.size() ? f[f.size() - 1 - i] - '0' : 0;
    sum.insert(sum.begin(), static_cast<char>('0' + (a + b + carry) % 10));
    carry = (a + b + carry) / 10;
  }
  if (carry) sum.insert(sum.begin(), '1');
  // Drops leading zeros but keeps the last digit, so that zero comes out as "0" and not as an
  // empty string.
  sum.erase(0, std::min(sum.find_first_not_of('0'), sum.size() - 1));
  // Both parts can fit while the sum does not: "184467440737.09551616" at 8 decimals comes to
  // 18446744073709551616, one above the limit.
  if (!fits(sum)) return bad(text, decimals, large);
  return sum;
}

// The fixed seed makes a failure repeatable, and since the generator's numbers are reduced with %
// instead of a library distribution, other standard libraries draw the same inputs.
TEST(ParseUnits, AgreesWithAnIndependentReadingOnAMillionInputs) {
  std::mt19937_64 rng(20261216);
  // Digits make up 40 of the 48 characters, so many inputs are close to being numbers. The first
  // ten must stay digits, because the edge cases draw their replacement from them.
  const std::string alphabet = "0123456789012345678901234567890123456789..+-e ,x";
  // The value 8 is listed three times to be drawn more often, and 19 and 20 lie on either side of
  // the largest count accepted.
  const unsigned decimal_choices[] = {0, 1, 2, 6, 8, 8, 8, 18, 19, 20, 21, 255};
  const char* const edges[] = {"18446744073709551615",  "18446744073709551616",  "184467440737.09551615",
                               "184467440737.09551616", "1844674407370955161.5", "0.0000000000000000001"};
  size_t mismatches = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    std::string text;
    if (i % 10 == 0) {
      // Every tenth input starts from a value around 2^64, which random characters would hardly
      // reach. The position drawn may also be that of the point, which then gives a longer whole
      // number.
      text = edges[rng() % std::size(edges)];
      text[rng() % text.size()] = alphabet[rng() % 10];  // one digit changed
    } else {
      // Lengths run from 0 to 25, so empty texts and numbers of more than 20 digits both occur.
      const size_t len = rng() % 26;
      for (size_t k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    }
    const unsigned d = decimal_choices[rng() % std::size(decimal_choices)];
    const std::string want = reference_units(text, d);
    const std::string got = units_outcome(text, d);
    // Each mismatch is counted but just the first five are printed, so a broken rule does not
    // flood the log.
    if (want != got && ++mismatches <= 5)
      ADD_FAILURE() << "'" << text << "' @" << d << ": " << got << " vs " << want;
  }
  EXPECT_EQ(mismatches, 0u);
}

// A fresh address of an ML-DSA-44-sized key of `fill` bytes, in its forms.
Address some_address(uint8_t fill) {
  // The key is one repeated byte of the right length, so the same address comes back on each run
  // and no key pair has to be generated.
  return Address::from_pubkey(Alg(Alg::MlDsa44).id(), Bytes(Alg(Alg::MlDsa44).public_key_size(), fill));
}

// The recorded prefixes and the hex switch outlive a single call, so they are reset before and
// after each test, even one that stops at a failed ASSERT. The aliases UserAddr and Recipient give
// two suites this same setup.
struct AddrFixture : ::testing::Test {
  void SetUp() override {
    clear_seen_hrps();
    set_allow_hex(false);
  }
  void TearDown() override {
    clear_seen_hrps();
    set_allow_hex(false);
  }
};

using UserAddr = AddrFixture;

// Each successful reading adds one entry, in order and with repeats. Upper case is recorded in
// lower case, and white space around the address is ignored.
TEST_F(UserAddr, ChecksummedFormsRecordTheirPrefix) {
  const Address a = some_address(7);
  const std::string test = a.to_bech32("tqvlr");
  std::string upper = test;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& typed : {test, upper, "  " + test + "\n"}) {
    auto r = user_addr(typed);
    ASSERT_TRUE(r.ok()) << typed << ": " << r.error().message;
    EXPECT_EQ(*r, a);
  }
  ASSERT_TRUE(user_addr(a.to_bech32("qvlr")).ok());
  EXPECT_EQ(seen_hrps(), (std::vector<std::string>{"tqvlr", "tqvlr", "tqvlr", "qvlr"}));
  std::string mixed = test;
  // Index 8 lies behind the six characters of "tqvlr1". If a digit stands there, toupper changes
  // nothing, so the next position is tried.
  mixed[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[8])));
  if (mixed == test) mixed[9] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[9])));
  auto m = user_addr(mixed);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message,
            "'" + mixed +
                "' is not a valid address (address mixes upper and lower case); copy it again "
                "whole, as `quorveler-node address` or the wallet shows it");
}

TEST_F(UserAddr, RawHexOnlyWithAllowHexAndWithoutRecordingAPrefix) {
  const Address a = some_address(9);
  for (const std::string& typed : {a.to_hex(), "0x" + a.to_hex()}) {
    // Switched off again on each turn, because the turn before left it on.
    set_allow_hex(false);
    auto refused = user_addr(typed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "'" + typed +
                  "' is not a checksummed address (tqvlr1... or qvlr1...); pass --allow-hex to use raw hex");
    set_allow_hex(true);
    auto r = user_addr(typed);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, a);
  }
  EXPECT_TRUE(seen_hrps().empty());
  set_allow_hex(true);
  // With raw hex allowed, the complaint is about the length: "01ab" is two bytes where 33 are
  // needed.
  EXPECT_EQ(
      user_addr("01ab").error().message,
      "'01ab' is not a valid raw address (address must be 33 bytes); a raw address is 66 hex digits, as "
      "`quorveler-node address --hex` prints it");
  // Text that looks checksummed is never read as hex.
  set_allow_hex(true);
  auto bad = user_addr("qvlr1" + a.to_hex());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.find("Invalid character"), std::string::npos) << bad.error().message;
}

using Recipient = AddrFixture;

// A leading @ sends the text to the node as a name, while text without it is read as an address.
// The count of two requests at the end shows that plain "alice" was refused without asking the
// node.
TEST_F(Recipient, NamesAreLookedUpAndPrintedWithTheirDisplayForm) {
  const Address a = some_address(3);
  TestServer s([&](const SeenRequest& r) {
    if (r.target == "/name/alice") {
      // The node's answer gives the address as raw hex, which is accepted here although the
      // fixture has raw hex switched off for typed input.
      return testing::reply(
          200, R"({"name":"alice","address":")" + a.to_hex() + R"(","display":"tq\u001b[31mx"})");
    }
    return testing::reply(200, R"({"name":"bob","address":null})");
  });
  ::testing::internal::CaptureStdout();
  auto r = recipient(s.url(), "@alice");
  // Capturing ends before the first assertion, so a failed one does not leave standard output
  // redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, a);
  // The display form came from the node: its escape byte is not printed raw.
  EXPECT_EQ(out, "@alice is tq\\x1b[31mx\n");
  // The address came from the node and not from typed text, so no prefix is recorded.
  EXPECT_TRUE(seen_hrps().empty());
  auto none = recipient(s.url(), "@bob");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "@bob is not registered");
  auto plain = recipient(s.url(), "alice");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().message.find("is not a checksummed address"), std::string::npos);
  EXPECT_EQ(s.requests().size(), 2u);
}

// Spaces around the value and a leading 0x are dropped, even a doubled 0x, but a capital 0X is
// not. The length counts in bytes: 62 digits give 31 and 66 give 33.
TEST(Hex32Arg, Table) {
  const std::string h64(64, 'a');
  struct Case {
    std::string text;
    const char* error;  // null: accepted
  } const cases[] = {
      {h64, nullptr},
      {"0x" + h64, nullptr},
      {"  0x" + std::string(64, 'F') + " ", nullptr},
      {"0x0x" + h64, nullptr},
      {"0X" + h64, "invalid character 'X' at position 1"},
      {std::string(62, 'a'), "it holds 31 bytes"},
      {std::string(63, 'a'), "odd number of digits"},
      {" " + std::string(66, 'a'), "it holds 33 bytes"},
  };
  for (const Case& c : cases) {
    auto r = hex32_arg(c.text);
    EXPECT_EQ(r.ok(), c.error == nullptr) << c.text;
    if (!r.ok() && c.error) {
      std::string typed = c.text;
      // The message quotes the text without its outer spaces. The refused rows have spaces in
      // front at most, so trimming that side is enough.
      typed.erase(0, typed.find_first_not_of(' '));
      EXPECT_EQ(r.error().message, "'" + typed + "' is not a 32-byte hex value (" + c.error +
                                       "); write 64 hex digits (0-9, a-f)");
    }
  }
}

// The first file is written by save_key_file, the others by hand with nothing but the algorithm
// and the public key, so the short form is checked against fixed text and not against our own
// writer.
TEST(AccountKey, ReadsFullAndPublicOnlyKeyFiles) {
  // The process id keeps test processes running side by side apart, and the removal clears what an
  // earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("qvl-ak-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto kp = KeyPair::generate(Alg::MlDsa44);
  ASSERT_TRUE(kp.ok());
  const std::string full = (dir / "full.json").string();
  ASSERT_TRUE(save_key_file(*kp, full).ok());
  const std::string pub = (dir / "pub.json").string();
  {
    std::FILE* f = std::fopen(pub.c_str(), "w");
    const std::string text = R"({"alg":"ml-dsa44","pubkey":")" + hex::encode(kp->public_key) + R"("})";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string short_pub = (dir / "short.json").string();
  {
    std::FILE* f = std::fopen(short_pub.c_str(), "w");
    // "abcd" is valid hex for two bytes, so the refusal comes from the key's length and not from
    // its digits.
    std::fputs(R"({"alg":"ml-dsa44","pubkey":"abcd"})", f);
    std::fclose(f);
  }
  for (const std::string& p : {full, pub}) {
    auto k = account_key(p);
    ASSERT_TRUE(k.ok()) << p << ": " << k.error().message;
    EXPECT_EQ(k->alg, Alg(Alg::MlDsa44));
    EXPECT_EQ(k->pubkey, kp->public_key);
  }
  auto s = account_key(short_pub);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "key file " + short_pub + " is damaged: the public key has the wrong length for MlDsa44");
  auto missing = account_key((dir / "none.json").string());
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 asks whether the message starts with this text; what follows is left
  // open.
  EXPECT_EQ(missing.error().message.rfind("cannot read key file ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// The decimals come from the node's answer for the asset, so the same typed amount can mean
// different numbers of units. With 6 decimals "2.5" is 2,500,000.
TEST(AssetAmount, UsesTheAssetsDecimalsAndPrintsItsLineFirst) {
  TestServer s([](const SeenRequest& r) {
    if (r.target == "/asset/5")
      return testing::reply(200, R"({"decimals":6,"symbol":"USD\u0007","name":"Dollar","issuer":"ab"})");
    // The decimals are given here as a string, which does not count as a number, so asset 6 is
    // reported as having none.
    if (r.target == "/asset/6") return testing::reply(200, R"({"decimals":"6"})");
    return testing::reply(404, R"({"error":"no such asset"})");
  });
  ::testing::internal::CaptureStdout();
  auto a = asset_amount(s.url(), 5, "2.5");
  auto bad = asset_amount(s.url(), 5, "2.5555555");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2'500'000u);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().message,
      "bad amount '2.5555555': it has 7 decimal places; write an amount as digits with at most 6 decimal "
      "places, such as 12.5");
  // One line per call: the asset is printed even when its amount is then refused. The bell
  // character in the symbol comes out as the visible text \x07.
  EXPECT_EQ(out, "asset 5: USD\\x07 (Dollar) by issuer ab\nasset 5: USD\\x07 (Dollar) by issuer ab\n");
  auto none = asset_amount(s.url(), 7, "1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "the node answered /asset/7 with an error: no such asset");
  auto nodec = asset_amount(s.url(), 6, "1");
  ASSERT_FALSE(nodec.ok());
  EXPECT_EQ(nodec.error().message, "asset 6 has no decimals");
}

}  // namespace
}  // namespace qvl::cli
