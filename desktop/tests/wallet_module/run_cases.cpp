// Runs tables of cases (cases.h) through the wallet module's native
// functions and writes every outcome, one JSON line per call, for the run
// through the WebAssembly binding to compare with.
//
// Usage: wallet_cases OUTCOMES TABLE...
// Exit status 0 when every case holds; the last line says how many did.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "exports.h"
#include "json/json.h"
#include "util/result.h"

namespace qvl::wallet::cases {
namespace {

// Reads the tables line by line, calls the named wallet function for a case, writes its outcome
// and then judges it. A case may save its text under a name, and a later case may use that text as
// an argument or an expected value, so the order of lines and tables matters. One instance carries
// the saved texts, the open outcome file and the counts through the entire run. Failures are
// counted and reported, and the run goes on with the next case.
struct Runner {
  std::map<std::string, std::string, std::less<>> saved;
  std::ofstream outcomes;
  size_t passed = 0;
  size_t failed = 0;
  std::string where;

  void fail(const std::string& why) {
    ++failed;
    // Reports stop after 50 failures, but the count goes on, so the totals and the exit status
    // stay right.
    if (failed <= 50) std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
  }

  // Resolves a reference such as {"ref":"a","member":"b"}: with a member, the saved text is parsed
  // as JSON and that member's string is returned; without one, the saved text is returned whole.
  Result<std::string> ref_text(const json::Value& ref) {
    const json::Value* name = ref.find("ref");
    if (!name || !name->is_string()) return Error("a reference names no saved result");
    auto it = saved.find(name->as_string());
    if (it == saved.end()) return fail_text("no saved result named ", name->as_string());
    const json::Value* member = ref.find("member");
    if (!member) return it->second;
    auto parsed = json::parse(it->second);
    if (!parsed.ok()) return Error("the saved result is not JSON");
    const json::Value* m = parsed->find(member->as_string());
    if (!m || !m->is_string()) return fail_text("the saved result has no text member ", member->as_string());
    return std::string(m->as_string());
  }

  static Error fail_text(std::string_view what, std::string_view name) {
    return Error(std::string(what) + std::string(name));
  }

  // The case's arguments; texts are kept in `store` so the views live on.
  Result<std::vector<Arg>> args_of(const json::Value& list, std::vector<std::string>& store) {
    // An argument adds at most one text, so this reserve rules out reallocation, which would leave
    // the views already in `out` dangling.
    store.reserve(list.as_array().size());
    std::vector<Arg> out;
    for (const json::Value& a : list.as_array()) {
      if (a.is_string()) {
        store.emplace_back(a.as_string());
        out.emplace_back(std::string_view(store.back()));
      } else if (a.is_bool()) {
        out.emplace_back(a.as_bool());
      } else if (a.is_number()) {
        out.emplace_back(std::strtod(std::string(a.number_text()).c_str(), nullptr));
      } else if (a.is_object() && a.find("number")) {
        // A number given as text goes through strtod, which also takes values JSON cannot write,
        // such as "nan" or "inf".
        out.emplace_back(std::strtod(std::string(a.find("number")->as_string()).c_str(), nullptr));
      } else if (a.is_object() && a.find("ref")) {
        QVL_ASSIGN(std::string t, ref_text(a));
        store.push_back(std::move(t));
        out.emplace_back(std::string_view(store.back()));
      } else {
        return Error("an argument of an unknown form");
      }
    }
    return out;
  }

  void record(size_t run, const Outcome& o, bool random) {
    line_.clear();
    json::Writer w(line_, json::Layout::compact);
    w.begin_object();
    w.key("at");
    w.string(at_);
    w.key("run");
    w.u64(run);
    w.key("ok");
    w.boolean(o.ok);
    w.key("text");
    // Random successes differ from run to run, so a fixed word stands in for them; a failure keeps
    // its message and can still be compared.
    w.string(random && o.ok ? "(random)" : o.text);
    w.end_object();
    outcomes << line_ << '\n';
  }

  std::string expected_text(const json::Value& want) {
    if (want.is_string()) return std::string(want.as_string());
    if (want.is_bool()) return want.as_bool() ? "true" : "false";
    // Numbers compare as written in the table, so 1 and 1.0 are different expectations.
    if (want.is_number()) return std::string(want.number_text());
    auto r = ref_text(want);
    return r.ok() ? *r : "(" + r.error().message() + ")";
  }

  // Cuts the named string members out of compact JSON text, with one neighbouring comma so the
  // rest stays well formed. From {"a":"1","b":"2"}, dropping a takes the comma after it and leaves
  // {"b":"2"}; dropping b takes the comma before it and leaves {"a":"1"}.
  static std::string dropped(std::string text, const json::Value& members) {
    for (const json::Value& m : members.as_array()) {
      const std::string key = "\"" + std::string(m.as_string()) + "\":\"";
      for (size_t at; (at = text.find(key)) != std::string::npos;) {
        const size_t end = text.find('"', at + key.size());
        size_t from = at, to = end + 1;
        if (to < text.size() && text[to] == ',') {
          ++to;
        } else if (from > 0 && text[from - 1] == ',') {
          --from;
        }
        text.erase(from, to - from);
      }
    }
    return text;
  }

  // Whether the outcome is what the case expects; the reason when not.
  std::string judge(const json::Value& c, const Outcome& o, bool mutated) {
    const json::Value* error = c.find("error");
    // A changed digit must make the call fail, even when the case names no error. An "error" that
    // is not a string accepts any message.
    if (mutated || error) {
      if (o.ok) return "succeeded with " + o.text.substr(0, 200);
      if (error && error->is_string() && o.text != error->as_string())
        return "failed with \"" + o.text + "\", expected \"" + std::string(error->as_string()) + "\"";
      return {};
    }
    if (!o.ok) return "failed: " + o.text;
    // The checks for "want", "contains" and "like" are independent: those present must all hold,
    // and with none of them success is enough.
    if (const json::Value* want = c.find("want")) {
      const std::string expected = expected_text(*want);
      if (o.text != expected)
        return "gave " + o.text.substr(0, 300) + "\n  expected " + expected.substr(0, 300);
    }
    if (const json::Value* contains = c.find("contains")) {
      for (const json::Value& part : contains->as_array())
        if (o.text.find(part.as_string()) == std::string::npos)
          return "gave " + o.text.substr(0, 300) + "\n  which lacks " + std::string(part.as_string());
    }
    if (const json::Value* like = c.find("like")) {
      auto ref = ref_text(*like);
      if (!ref.ok()) return ref.error().message();
      if (dropped(o.text, *like->find("drop")) != dropped(*ref, *like->find("drop")))
        return "gave " + o.text.substr(0, 300) + "\n  unlike " + ref->substr(0, 300);
    }
    return {};
  }

  void run_case(const json::Value& c) {
    const std::string fn(c.find("fn")->as_string());
    const Export* e = find_export(fn);
    if (!e) return fail("no function " + fn);
    // Owns the texts that `args` views, so it must outlive the calls below.
    std::vector<std::string> store;
    auto args = args_of(*c.find("args"), store);
    if (!args.ok()) return fail(args.error().message());
    const bool random = c.find("random") && c.find("random")->as_bool();
    const json::Value* mutate = c.find("mutate");
    if (!mutate) {
      const Outcome o = call(*e, *args);
      // Recorded before judging, so a case that fails its check still leaves its outcome to
      // compare.
      record(0, o, random);
      if (std::string why = judge(c, o, false); !why.empty()) return fail(why);
      // Reached only after the checks hold, so a failed case saves nothing for later references.
      if (const json::Value* save = c.find("save")) saved[std::string(save->as_string())] = o.text;
      ++passed;
      return;
    }
    const size_t at = *mutate->as_u64();
    const std::string original(std::get<std::string_view>((*args)[at]));
    const std::vector<size_t> digits = mutable_digits(original);
    if (digits.empty()) return fail("nothing to mutate");
    size_t run = 0;
    // Calls once per mutable digit, changing one digit of the original at a time. The case counts
    // once: with 12 digits it records runs 0 to 11 and adds one pass, or stops at the first run
    // that fails its check.
    for (size_t d : digits) {
      const std::string changed = flip_digit(original, d);
      (*args)[at] = std::string_view(changed);
      const Outcome o = call(*e, *args);
      record(run++, o, random);
      if (std::string why = judge(c, o, true); !why.empty())
        return fail("with the digit at " + std::to_string(d) + " changed: " + why);
    }
    ++passed;
  }

  void run_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
      where = path;
      return fail("cannot read the table");
    }
    std::string line;
    for (size_t n = 1; std::getline(in, line); ++n) {
      // Skipped lines still advance n, so reported numbers match the table file.
      if (line.empty() || line.starts_with("//")) continue;
      where = path + ":" + std::to_string(n);
      at_ = path.substr(path.find_last_of('/') + 1) + ":" + std::to_string(n);
      auto c = json::parse(line);
      if (!c.ok()) {
        fail("not a case: " + c.error().text());
        continue;
      }
      run_case(*c);
    }
  }

 private:
  std::string line_;
  std::string at_;  // the case's file name and line, as the outcomes name it
};

}  // namespace
}  // namespace qvl::wallet::cases

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTCOMES TABLE...\n", argv[0]);
    return 2;
  }
  qvl::wallet::cases::Runner r;
  r.outcomes.open(argv[1], std::ios::trunc);
  if (!r.outcomes) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) r.run_file(argv[i]);
  std::printf("wallet cases natively: %zu passed, %zu failed\n", r.passed, r.failed);
  // A run in which nothing passed, such as one over empty tables, also exits with 1.
  return r.failed == 0 && r.passed > 0 ? 0 : 1;
}
