#include "proxy/header_edit.h"

#include "common/text.h"
#include "proxy/regex.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Where a field was found: `at` is the found place, [line_begin, line_end) its whole line with the
// CR LF (line_end is the block's size for an unterminated last line), `value` its trimmed value.
struct FoundField {
  size_t at = std::string_view::npos;
  size_t line_begin = 0;
  size_t line_end = 0;
  size_t text_end = 0;  // end of the line's text, before its CR LF
  std::string value;
  bool found() const { return at != std::string_view::npos; }
};

// First position where `name` followed by `suffix` stands in `block`, A-Z compared without regard
// to case; npos when nowhere. Compares in place instead of lower-casing a copy of the block.
size_t find_ignoring_case(std::string_view block, std::string_view name, std::string_view suffix) {
  const size_t length = name.size() + suffix.size();
  if (length > block.size()) return std::string_view::npos;
  auto at = [&](size_t i) { return i < name.size() ? name[i] : suffix[i - name.size()]; };
  const char first = lower_ascii(at(0));
  for (size_t p = 0; p + length <= block.size(); ++p) {
    if (lower_ascii(block[p]) != first) continue;
    size_t i = 1;
    while (i < length && lower_ascii(block[p + i]) == lower_ascii(at(i))) ++i;
    if (i == length) return p;
  }
  return std::string_view::npos;
}

FoundField find_field(std::string_view name, std::string_view block) {
  FoundField f;
  f.at = find_ignoring_case(block, name, ":");
  if (!f.found()) f.at = find_ignoring_case(block, name, " :");
  if (!f.found()) return f;
  const size_t crlf = block.find(kCrLf, f.at);
  f.text_end = crlf == std::string_view::npos ? block.size() : crlf;
  f.line_end = crlf == std::string_view::npos ? block.size() : crlf + kCrLf.size();
  const size_t previous = f.at == 0 ? std::string_view::npos : block.rfind(kCrLf, f.at - 1);
  f.line_begin = previous == std::string_view::npos ? 0 : previous + kCrLf.size();
  // A CR LF can straddle the found place only when the name holds one; keep the line sane.
  if (f.line_begin > f.at) f.line_begin = f.at;
  const std::string_view line = block.substr(f.at, f.text_end - f.at);
  const size_t colon = line.find(':');
  f.value.assign(trim_controls(line.substr(colon + 1)));
  return f;
}

void remove_line(std::string& block, const FoundField& f) {
  block.erase(f.line_begin, f.line_end - f.line_begin);
}

void append_line(std::string& block, std::string_view name, std::string_view value) {
  block.append(name).append(": ").append(value).append(kCrLf);
}

std::string replace_all_text(std::string_view s, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(what, from)) != std::string_view::npos; from = at + what.size())
    out.append(s, from, at - from).append(with);
  out.append(s, from, std::string_view::npos);
  return out;
}

}  // namespace

std::string fieldvalue(std::string_view name, std::string_view block) {
  return find_field(name, block).value;
}

std::string takefield(std::string_view name, std::string& block) {
  const FoundField f = find_field(name, block);
  if (f.found()) remove_line(block, f);
  return f.value;
}

std::string deletefield(std::string_view block, std::string_view name) {
  std::string out(block);
  takefield(name, out);
  return out;
}

std::string sethost(std::string_view block, const rule& r) {
  const FoundField f = find_field("host", block);
  std::string out(block);
  if (!f.found()) return out;
  std::string_view host = f.value;
  host = trim_controls(host.substr(0, host.find(':')));
  std::string line = "Host: ";
  line.append(host);
  if (r.port != 80) line.append(":").append(std::to_string(r.port));
  line.append(kCrLf);
  // From the found place on, so a name found inside "X-Forwarded-Host:" keeps the line's start.
  out.replace(f.at, f.line_end - f.at, line);
  return out;
}

std::string applymods(const ModList& mods, std::string_view block, std::string& path,
                      std::string_view clientip) {
  std::string out(block);
  for (const auto& m : mods) {
    if (m->field == "uri" && !path.empty()) {
      if (m->op == kModReplace || m->op == kModReplaceSubs)
        path = regex_replace_all(m->regex, path, m->replacement, m->op == kModReplaceSubs);
      continue;
    }
    if (m->op == kModAdd) {
      out.append(replace_all_text(m->field, "[clientip]", clientip)).append(kCrLf);
      continue;
    }
    if (m->op < kModDelete || m->op > kModReplaceSubs) continue;
    const FoundField f = find_field(m->field, out);
    if (!f.found()) continue;
    std::string value;
    switch (m->op) {
      case kModSubs:
        value = regex_first_match(m->regex, f.value).value_or(std::string());
        break;
      case kModReplace:
      case kModReplaceSubs:
        value = regex_replace_all(m->regex, f.value, m->replacement, m->op == kModReplaceSubs);
        break;
      default:
        break;
    }
    remove_line(out, f);
    if (m->op != kModDelete) append_line(out, m->field, value);
  }
  return out;
}

std::string rewritelocation(std::string_view block, std::string_view base) {
  std::string out(block);
  const FoundField f = find_field("location", block);
  if (!f.found()) return out;
  remove_line(out, f);
  std::string value = f.value;
  if (lower_ascii(value).find("http://") != std::string::npos) {
    std::string_view rest = value;
    rest.remove_prefix(rest.find("//") + 2);
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    std::string rewritten(base);
    rewritten.append("/").append(rest);
    value = std::move(rewritten);
  }
  append_line(out, "location", value);
  return out;
}
