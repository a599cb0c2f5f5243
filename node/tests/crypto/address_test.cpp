// Addresses: derivation, both text forms with every refusal in check order,
// the lenient user-input reader, ordering and display, and a differential run
// of 1,000 random addresses against the npm package `bech32`.
#include "crypto/address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "crypto/bech32.h"
#include "crypto/hash.h"
#include "support/oracle.h"
#include "util/hex.h"

namespace qvl {
namespace {

// Fills the bytes through the plain hex decoder instead of Address::from_hex, so expected values
// do not depend on the reader under test. 66 digits make the 33 bytes: one id byte and 32 hash
// bytes.
Address addr(std::string_view hex66) {
  Address a;
  EXPECT_TRUE(hex::decode_into(hex66, a.bytes).ok());
  return a;
}

Address random_address(std::mt19937_64& rng) {
  Address a;
  // Fills the id byte as well; it is overwritten below with 1, 2 or 16, because the readers refuse
  // other ids such as 3 and a round trip would then fail.
  for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
  const uint8_t ids[] = {1, 2, 16};
  a.bytes[0] = ids[rng() % 3];
  return a;
}

// A bech32m text of arbitrary payload bytes under any prefix, for the cases
// that a valid checksum alone does not make an address.
std::string bech32_of(std::string_view prefix, ByteView payload, bool extra_value = false) {
  // Regroups 8-bit bytes into 5-bit values, padding the last one. 33 bytes are 264 bits and become
  // 53 values, which hold 265 bits, so one padding bit is left over.
  auto values = *crypto::convert_bits(payload, 8, 5, true);
  // A 54th value makes 270 bits, 6 more than the 33 bytes need. That is a whole spare group, which
  // the reader has to refuse as padding even though the checksum, computed afterwards, is right.
  if (extra_value) values.push_back(1);
  return crypto::bech32m_encode(prefix, values);
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char can hold for bytes from 0x80 up.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const Address kA = addr("02a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");

TEST(Address, FromPubkeyIsIdThenSha3OfIdAndKey) {
  const Bytes pk(1952, 0x5a);  // an ML-DSA-65 public key's size
  // The vector is filled with 0x02 and the key is then copied in from index 1, which leaves the id
  // in byte 0 and the key behind it.
  Bytes preimage(1 + pk.size(), 0x02);
  std::copy(pk.begin(), pk.end(), preimage.begin() + 1);
  const Hash h = crypto::sha3(preimage);
  const Address a = Address::from_pubkey(2, pk);
  EXPECT_EQ(a.alg_id(), 0x02);
  // The 32 hash bytes sit at positions 1 to 32 of the address, after the id.
  EXPECT_TRUE(std::equal(h.begin(), h.end(), a.bytes.begin() + 1));
  EXPECT_EQ(a.to_hex().substr(0, 2), "02");
  // Id 16 is written in hexadecimal, hence "10". The empty key shows that from_pubkey() does not
  // check the key's size.
  EXPECT_EQ(Address::from_pubkey(16, {}).to_hex().substr(0, 2), "10");
  EXPECT_NE(Address::from_pubkey(1, pk).bytes, Address::from_pubkey(2, pk).bytes)
      << "the id byte is hashed too";
}

TEST(Address, HexReaderAcceptsCaseZeroXPairsAndSurroundingSpace) {
  const std::string h = kA.to_hex();
  // Besides ASCII blanks the last entry uses Unicode spaces, which take several bytes each in
  // UTF-8, so trimming has to work on characters and not on single bytes. "0x" is removed as often
  // as it is repeated.
  for (const std::string& text : {h, upper(h), "0x" + h, "0x0x0x" + h, " \t" + h + "\r\n",
                                  "\n" + upper(h) + "  ", "\u00a0\u2003" + h + "\u3000\u0085"}) {
    auto r = Address::from_hex(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, kA) << text;
  }
}

TEST(Address, ReadersRefuseWithTheFirstFailingCheck) {
  const std::string h = kA.to_hex();
  const std::string b = kA.to_bech32("qvlr");
  // The writers accept ids 3 and 0 without complaint, which lets the table feed well-formed texts
  // to the readers and reach the id check, the last one in each.
  Address id3 = kA;
  id3.bytes[0] = 3;
  Address id0 = kA;
  id0.bytes[0] = 0;
  std::string typo = b;
  // Position 20 lies in the data part, behind "qvlr1". Both 'q' and 'p' belong to the bech32
  // alphabet, so the text passes the character check and fails at the checksum.
  typo[20] = typo[20] == 'q' ? 'p' : 'q';
  std::string flipped = b;
  // The search starts at 5 to skip "qvlr1" and looks for a letter because digits have no case.
  // Raising that one letter is enough to mix cases.
  const size_t letter = flipped.find_first_of("acdefghjklmnpqrstuvwxyz", 5);
  flipped[letter] = static_cast<char>(std::toupper(flipped[letter]));
  enum Reader { kHex, kBech32, kAny };
  // Many texts break two rules, and the message shows which check runs first. "zz" plus 65 digits
  // is odd in length and not hex, and the length wins. A hundred 'q' and a control byte are too
  // long and unprintable, and the byte wins. "Qvlrqqqqqq" mixes cases and lacks a separator, and
  // the case wins. Hex positions count from after the removed "0x" pairs.
  struct Case {
    Reader reader;
    std::string text;
    std::string message;
  } cases[] = {
      // from_hex: odd length, then digits, then length, then the id byte.
      {kHex, "", "address must be 33 bytes"},
      {kHex, "0x", "address must be 33 bytes"},
      {kHex, "0" + h, "Odd number of digits"},
      {kHex, "zz" + h.substr(1), "Odd number of digits"},
      {kHex, h.substr(0, 64), "address must be 33 bytes"},
      {kHex, h + "00", "address must be 33 bytes"},
      {kHex, "0X" + h, "Invalid character 'X' at position 1"},
      {kHex, "0x0x" + h.substr(0, 10) + "g" + h.substr(11), "Invalid character 'g' at position 10"},
      {kHex, h.substr(0, 30) + " " + h.substr(31), "Invalid character ' ' at position 30"},
      {kHex, "gg", "Invalid character 'g' at position 0"},
      {kHex, h.substr(0, 64) + "\x01z", "Invalid character '\\x01' at position 64"},
      {kHex, id3.to_hex(), "unknown or disabled algorithm id 0x03"},
      {kHex, id0.to_hex(), "unknown or disabled algorithm id 0x00"},
      // from_bech32, in the order of its checks.
      {kBech32, b.substr(0, 10) + " " + b.substr(10),
       "address contains a character that is not printable ASCII"},
      {kBech32, b.substr(0, 10) + "\x7f" + b.substr(10),
       "address contains a character that is not printable ASCII"},
      {kBech32, b + "\xc3\xa9", "address contains a character that is not printable ASCII"},
      {kBech32, std::string(100, 'q') + "\x01", "address contains a character that is not printable ASCII"},
      {kBech32, "qvlr1" + std::string(86, 'q'), "address text is too long"},
      {kBech32, "QVLR1" + std::string(85, 'q') + "A", "address text is too long"},
      {kBech32, flipped, "address mixes upper and lower case"},
      {kBech32, "Qvlrqqqqqq", "address mixes upper and lower case"},
      {kBech32, "qvlrqqqqqqqqq", "not a bech32m address (no separator)"},
      {kBech32, "1qqqqqqqq", "not a bech32m address"},
      {kBech32, "qvlr1qqqqq", "not a bech32m address"},
      {kBech32, "qvlr1", "not a bech32m address"},
      {kBech32, b.substr(0, 12) + "b" + b.substr(13), "invalid character 'b' in address"},
      {kBech32, "QVLR1QQQIQQQQ", "invalid character 'i' in address"},
      {kBech32, "qvlr1qqqo'qqq", "invalid character 'o' in address"},
      {kBech32, "qvlr1qq'qqqqq", "invalid character '\\'' in address"},
      {kBech32, typo, "address checksum is wrong: the address is mistyped"},
      // The checksum covers the prefix as lower case.
      {kBech32, upper(bech32_of("QVLR", kA.bytes)), "address checksum is wrong: the address is mistyped"},
      {kBech32, bech32_of("qvlr", kA.bytes, true), "address has invalid padding"},
      {kBech32, bech32_of("abc", kA.bytes),
       "address prefix 'abc' is not a Quorveler address (qvlr1... or tqvlr1...)"},
      {kBech32, upper(bech32_of("abc", kA.bytes)),
       "address prefix 'abc' is not a Quorveler address (qvlr1... or tqvlr1...)"},
      {kBech32, bech32_of("it's\\a-very-long-prefix!!", ByteView(kA.bytes).first(4)),
       "address prefix 'it\\'s\\\\a-very-long-prefix!...' is not a Quorveler address (qvlr1... or "
       "tqvlr1...)"},
      {kBech32, bech32_of("qvlr", ByteView(kA.bytes).first(32)), "address must be 33 bytes"},
      {kBech32, bech32_of("tqvlr", Bytes(34, 1)), "address must be 33 bytes"},
      {kBech32, id3.to_bech32("qvlr"), "unknown or disabled algorithm id 0x03"},
      {kBech32, id0.to_bech32("tqvlr"), "unknown or disabled algorithm id 0x00"},
      // parse_any: bech32m by the prefix, hex otherwise.
      {kAny, "  " + typo + "\n", "address checksum is wrong: the address is mistyped"},
      {kAny, "TQVLR1" + std::string(58, 'Q'), "address checksum is wrong: the address is mistyped"},
      {kAny, "qvlr1", "not a bech32m address"},
      {kAny, bech32_of("abc", kA.bytes), "Odd number of digits"},
      {kAny, "qvlr", "Invalid character 'q' at position 0"},
      {kAny, h.substr(2), "address must be 33 bytes"},
      {kAny, id3.to_hex(), "unknown or disabled algorithm id 0x03"},
  };
  for (const auto& c : cases) {
    const char* name = c.reader == kHex ? "from_hex" : c.reader == kBech32 ? "from_bech32" : "parse_any";
    // A generic lambda, because from_bech32() yields a prefix with the address while the other two
    // readers yield the address alone. An input accepted by mistake shows up as "(accepted)" and
    // not as an access to a missing error.
    auto message = [](const auto& r) { return r.ok() ? std::string("(accepted)") : r.error().message(); };
    const std::string got = c.reader == kHex      ? message(Address::from_hex(c.text))
                            : c.reader == kBech32 ? message(Address::from_bech32(c.text))
                                                  : message(Address::parse_any(c.text));
    EXPECT_EQ(got, c.message) << name << " of \"" << c.text << "\"";
    // Messages quote parts of the input, so control bytes have to come out escaped: the row with
    // byte 0x01 expects the four characters \x01.
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "a message carries byte " << int(ch);
  }
}

TEST(Address, Bech32FormIsPrefixSeparatorDataAndChecksum) {
  for (uint8_t id : {1, 2, 16}) {
    Address a = kA;
    a.bytes[0] = id;
    const std::string main = a.display_for("quorveler-1");
    const std::string test = a.display_for("quorveler-testnet");
    EXPECT_EQ(main, a.to_bech32("qvlr"));
    EXPECT_EQ(test, a.to_bech32("tqvlr"));
    // The trailing blank makes the chain id a different one, and anything but the exact main chain
    // id gets the test prefix here.
    EXPECT_EQ(a.display_for("quorveler-1 "), test) << "only the exact main chain id selects qvlr";
    // 4 prefix characters, 1 separator, 53 data values and 6 checksum characters make 64; "tqvlr"
    // is one longer.
    ASSERT_EQ(main.size(), 64u);
    ASSERT_EQ(test.size(), 65u);
    EXPECT_EQ(main.substr(0, 5), "qvlr1");
    EXPECT_EQ(test.substr(0, 6), "tqvlr1");
    // The first data character holds the top five bits of the id byte. For 1 and 2 they are 00000,
    // value 0, written 'q'; for 16 they are 00010, value 2, written 'z'.
    EXPECT_EQ(main[5], id == 16 ? 'z' : 'q') << "first data character for id " << int(id);
    for (char c : main) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
  }
}

TEST(Address, Bech32ReaderAcceptsUpperCaseAndReturnsEitherPrefix) {
  const std::string b = kA.to_bech32("tqvlr");
  for (const std::string& text : {b, upper(b), "\n " + b + "\t"}) {
    auto r = Address::from_bech32(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    // The prefix comes back in lower case for the upper-case text too, and surrounding blanks are
    // dropped by from_bech32() itself, not just by parse_any().
    EXPECT_EQ(*r, (PrefixedAddress{"tqvlr", kA}));
    auto any = Address::parse_any(text);
    ASSERT_TRUE(any.ok()) << any.error().message();
    EXPECT_EQ(*any, kA);
  }
  EXPECT_EQ(*Address::parse_any(" 0x" + kA.to_hex() + " "), kA);
}

TEST(Address, RandomAddressesRoundTripThroughEveryForm) {
  // The fixed seed gives the same sequence on each run, so a failing address can be reproduced.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 1000; ++i) {
    const Address a = random_address(rng);
    const std::string_view prefix = i % 2 ? "qvlr" : "tqvlr";
    auto back = Address::from_bech32(a.to_bech32(prefix));
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Compares the prefix along with the address, so a reader that swapped the two networks would
    // fail here.
    ASSERT_EQ(*back, (PrefixedAddress{std::string(prefix), a}));
    ASSERT_EQ(*Address::from_hex(a.to_hex()), a);
    ASSERT_EQ(*Address::parse_any(a.to_bech32(prefix)), a);
    ASSERT_EQ(*Address::parse_any(a.to_hex()), a);
  }
}

TEST(Address, OrdersByUnsignedBytesFromTheIdByte) {
  Address low = kA, high = kA, slh = kA;
  low.bytes[0] = 1;
  high.bytes[0] = 1;
  low.bytes[5] = 0x7f;
  high.bytes[5] = 0x80;  // unsigned: 0x80 sorts after 0x7f
  slh.bytes[0] = 16;
  // The last byte of low is raised above that of high, so a comparison starting from the end would
  // reverse them. Byte 5, the first that differs, has to decide.
  low.bytes[32] = 0xff;
  std::set<Address> s{slh, kA, high, low};
  std::vector<Address> order(s.begin(), s.end());
  // The id byte comes first: 1 for low and high, 2 for kA, 16 for slh. Read as signed, 0x80 would
  // be -128 and would put high before low.
  EXPECT_EQ(order, (std::vector<Address>{low, high, kA, slh}));
}

TEST(Address, DisplayAndDebugPrintTheHexForm) {
  EXPECT_EQ(fmt::format("{}", kA), kA.to_hex());
  std::ostringstream os;
  os << kA;
  EXPECT_EQ(os.str(), kA.to_hex());
  // Two digits for each of the 33 bytes, so the printed form carries no "0x".
  EXPECT_EQ(kA.to_hex().size(), 66u);
}

// Runs tools/oracle/bech32_vectors.mjs (npm `bech32`) for 1,000 random
// addresses and checks every line it prints against our code.
TEST(Address, AgreesWithTheNpmBech32Package) {
  // A missing package fails the test instead of skipping it.
  ASSERT_TRUE(test::npm_oracle_installed("bech32"));
  const std::string cmd = test::node_oracle_command("bech32_vectors.mjs", "1000 20240601");
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[1 << 16];
  // Reads until fread() returns 0, so the output is drained before pclose(). Closing earlier could
  // break the pipe while the script is still writing.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose() returns the exit status of the command, so a script that stops with an error fails
  // the test even if the lines it printed were right.
  ASSERT_EQ(pclose(pipe), 0) << "the oracle failed: " << cmd;
  std::istringstream lines(out);
  std::string line;
  int addresses = 0, verdicts = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line is operation, input and expected result, separated by tabs. If there is no tab at
    // all, t1 + 1 wraps round to 0 and the second search finds nothing either, so the check on t2
    // covers both cases.
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string op = line.substr(0, t1), in = line.substr(t1 + 1, t2 - t1 - 1),
                      want = line.substr(t2 + 1);
    // For address_to_bech32 the input is the prefix, a blank and the address in hex. The other
    // operations take the whole input and leave sp unused.
    const size_t sp = in.find(' ');
    if (op == "address_to_bech32") {
      EXPECT_EQ(addr(in.substr(sp + 1)).to_bech32(in.substr(0, sp)), want);
      ++addresses;
    } else if (op == "address_from_bech32") {
      auto r = Address::from_bech32(in);
      ASSERT_TRUE(r.ok()) << in << ": " << r.error().message();
      // The expected text has the same shape, prefix, blank and hex, so one comparison covers both
      // parts of the result.
      EXPECT_EQ(r->prefix + " " + r->address.to_hex(), want);
    } else if (op == "bech32m_valid") {
      // Asks the bech32m decoder rather than Address, so the verdict concerns the encoding alone,
      // whatever the prefix or payload length.
      EXPECT_EQ(crypto::bech32m_decode(in).ok() ? "valid" : "invalid", want) << in;
      ++verdicts;
    } else {
      // An operation this loop does not know fails the test, so new kinds of output cannot go by
      // unchecked.
      FAIL() << "unknown oracle line " << line;
    }
  }
  // Without these totals, empty or shortened output would pass, since the loop would simply have
  // less to compare. The first matches the 1000 handed to the script.
  EXPECT_EQ(addresses, 1000);
  EXPECT_EQ(verdicts, 2000);
}

}  // namespace
}  // namespace qvl
