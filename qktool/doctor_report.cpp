/*
 * Renders the same list of findings in two forms: text with a padded verdict column and indented
 * mend lines, or one JSON object. Both forms and all_well() take their count from problems(), so
 * the closing sentence, "problems" and "ok" agree. Findings come out in the order they were added.
 */
#include "doctor_report.h"

#include <algorithm>

namespace qktool::doctor {
namespace {

// Must not be less than the longest label, or the unsigned padding length in label() wraps around;
// "WARNING" has 7 characters and gets 2 blanks. The leads below follow this width: 9 blanks, then
// 6 more for "mend: ".
constexpr std::size_t kVerdictColumn = 9;
constexpr char kMendLead[] = "         mend: ";
constexpr char kMendMore[] = "               ";

int problems(const std::vector<Finding> &findings) {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const Finding &f) {
    return f.verdict == Verdict::kWarning || f.verdict == Verdict::kFault;
  }));
}

// The label in front of a finding: the problems stand out.
std::string label(Verdict v) {
  std::string l = v == Verdict::kFault ? "FAULT" : v == Verdict::kWarning ? "WARNING" : verdict_name(v);
  l.append(kVerdictColumn - l.size(), ' ');
  return l;
}

// Each line of the mend under the finding, the first after "mend: ".
std::string mend_lines(const std::string &mend) {
  std::string out;
  std::size_t at = 0;
  while (at < mend.size()) {
    // Without a further line end, find gives npos and min cuts it to the size; at then passes the
    // end and the loop stops. An empty mend gives no line, and a trailing line end adds none.
    const std::size_t end = std::min(mend.find('\n', at), mend.size());
    out.append(at == 0 ? kMendLead : kMendMore).append(mend, at, end - at).append("\n");
    at = end + 1;
  }
  return out;
}

}  // namespace

const char *verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kOk: return "ok";
    case Verdict::kInfo: return "info";
    case Verdict::kWarning: return "warning";
    case Verdict::kFault: return "fault";
  }
  return "fault";
}

bool Report::all_well() const { return problems(findings_) == 0; }

std::string Report::text() const {
  std::string out;
  for (const Finding &f : findings_) {
    out += label(f.verdict) + f.check + ": " + f.subject + ": " + f.what + "\n";
    out += mend_lines(f.mend);
  }
  const int n = problems(findings_);
  out += n == 0 ? "all is well\n"
                : std::to_string(n) + (n == 1 ? " problem" : " problems") + " found; each 'mend:' line says what to do\n";
  return out;
}

std::string Report::json() const {
  std::vector<std::string> items;
  for (const Finding &f : findings_) {
    JsonObject o;
    o.add("check", f.check).add("subject", f.subject).add("verdict", verdict_name(f.verdict));
    o.add("what", f.what);
    // Scripts find the key in each finding: null stands for nothing to mend, not an empty string.
    if (f.mend.empty()) {
      o.add_null("mend");
    } else {
      o.add("mend", f.mend);
    }
    o.add_json("facts", f.facts.render(""));
    items.push_back(o.render(""));
  }
  JsonObject top;
  top.add_bool("ok", all_well()).add_number("problems", problems(findings_));
  top.add_json("findings", json_list(items));
  return top.render("") + "\n";
}

}  // namespace qktool::doctor
