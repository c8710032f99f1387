/*
 * Builds and reads key=value record text. Text is split into lines, typed reads take the first
 * matching line out and convert it, typed writes append lines, and record_text joins the lines
 * with CR LF for save_record_file. Numbers go through parse_int32. Multi-line values are folded
 * onto one line by encodemultiline before they are written and restored by decodemultiline.
 */
#include "store/record_file.h"

#include <limits>
#include <optional>

#include "common/text.h"
#include "platform/file_system.h"

namespace {

// Takes the value of the first line starting with key + "=" and removes that line.
std::optional<std::string> take_value(RecordLines& lines, std::string_view key) {
  // For key "port" the prefix is 5. A shorter line cannot match, and a line whose fifth character
  // is not '=' (such as "portx=1") is rejected before the case-blind compare.
  const size_t prefix = key.size() + 1;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    const std::string& line = *it;
    if (line.size() < prefix || line[key.size()] != '=' || !starts_with_ignoring_case(line, key))
      continue;
    std::string value = line.substr(prefix);
    // The line is erased and the function returns at once, so the stale iterator is not used;
    // later duplicates are left for the next read.
    lines.erase(it);
    return value;
  }
  return std::nullopt;
}

void replace_all_into(std::string& out, std::string_view text, std::string_view from,
                      std::string_view to) {
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    // The search goes on after the replaced text, so matches do not overlap and inserted text is
    // never searched again.
    pos = at + from.size();
  }
  out.append(text.substr(pos));
}

}  // namespace

RecordLines parse_record_lines(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  RecordLines lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
    // CR LF counts as one line end, while LF CR counts as two and yields an empty line. A final
    // line end adds no empty line, because the loop stops when pos reaches the end.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

std::string record_text(const RecordLines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

RecordLines load_record_file(FileSystem& fs, const std::string& path) {
  std::optional<std::string> text = fs.read_file(path);
  // A missing file gives no lines, so every later read returns its default.
  if (!text) return {};
  return parse_record_lines(*text);
}

void save_record_file(FileSystem& fs, const std::string& path, const RecordLines& lines) {
  fs.write_file(path, record_text(lines));
}

bool parse_int32(std::string_view s, int32_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing left after the sign or hex prefix, as in "0x" or "-", is a failure.
  if (i == s.size()) return false;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    const int digit = hex_value(s[i]);
    if (digit < 0 || digit >= base) return false;
    value = value * base + digit;
    // The limit of 2147483648 lets "-2147483648" parse. Checking after each digit keeps the int64
    // far from overflow (at most 2^31 * 16 + 15).
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  if (negative) value = -value;
  // A positive 2147483648 passed the loop check and is rejected here.
  if (value > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(value);
  return true;
}

int32_t readint(RecordLines& lines, std::string_view key, int32_t default_value) {
  const std::optional<std::string> value = take_value(lines, key);
  int32_t result = default_value;
  // On a failed parse, result keeps the default, but the line has already been taken out.
  if (value) parse_int32(*value, result);
  return result;
}

bool readbool(RecordLines& lines, std::string_view key, bool default_value) {
  std::optional<std::string> value = take_value(lines, key);
  if (!value) return default_value;
  for (char& c : *value) c = lower_ascii(c);
  if (*value == "t" || *value == "true" || *value == "1") return true;
  if (*value == "f" || *value == "false" || *value == "0") return false;
  return default_value;
}

std::string readstring(RecordLines& lines, std::string_view key, std::string_view default_value) {
  std::optional<std::string> value = take_value(lines, key);
  return value ? std::move(*value) : std::string(default_value);
}

void writeint(RecordLines& lines, std::string_view key, int32_t value) {
  writestring(lines, key, std::to_string(value));
}

void writebool(RecordLines& lines, std::string_view key, bool value) {
  writestring(lines, key, value ? "t" : "f");
}

void writestring(RecordLines& lines, std::string_view key, std::string_view value) {
  std::string line(key);
  line.push_back('=');
  line.append(value);
  lines.push_back(std::move(line));
}

std::string encodemultiline(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\n') continue;
    if (c == '\r') {
      // A LF is dropped and a CR becomes the marker, so CR LF becomes one marker. Decoding gives
      // CR LF for each marker: a lone LF is lost and a lone CR comes back as CR LF.
      out.append("&#13;");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string decodemultiline(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  replace_all_into(out, value, "&#13;", "\r\n");
  return out;
}

void check_single_line(std::string_view what, std::string_view value) {
  // The view has length 3 so that the NUL is part of the set; a plain literal would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw EUnstorableValue(std::string(what) + " cannot hold a line break or a NUL byte.");
  }
}

void check_no_nul(std::string_view what, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    throw EUnstorableValue(std::string(what) + " cannot hold a NUL byte.");
  }
}
