#pragma once

// Text record files: one "key=value" per line. The writer ends every line with CR LF; the reader
// accepts CR LF, LF or CR and stops at a NUL byte. A file is handled as RecordLines: loaded whole,
// read key by key (each read removes the line it used), or built by appends and written whole.
// Pure functions apart from load_record_file and save_record_file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

class FileSystem;

// A value that the stored formats cannot hold faithfully (a line break in a one-line field, a NUL
// byte, "[SEP]" in a condition field). Raised before anything is written.
VEXO_ERROR_CLASS(EUnstorableValue, Exception);

using RecordLines = std::vector<std::string>;

// The lines of `text`, without their line ends. Text after a NUL byte is ignored.
RecordLines parse_record_lines(std::string_view text);
// Every line followed by CR LF.
std::string record_text(const RecordLines& lines);

// The lines of the file at `path`; empty when it does not exist. Throws EInOutError when it exists
// but cannot be read.
RecordLines load_record_file(FileSystem& fs, const std::string& path);
// Replaces the file at `path` atomically. Throws EInOutError; the old file is kept on failure.
void save_record_file(FileSystem& fs, const std::string& path, const RecordLines& lines);

// Typed reads. The first line whose start equals key + "=" (ASCII letters compared without case)
// gives the value and is removed from `lines`; no such line gives the default.
// readint: optional leading blanks, an optional sign, then decimal digits (or hex after "$", "x" or
// "0x") to the end of the value, fitting in 32 bits; anything else gives the default.
int32_t readint(RecordLines& lines, std::string_view key, int32_t default_value);
// readbool: "t", "true", "1" / "f", "false", "0" in any letter case; anything else the default.
bool readbool(RecordLines& lines, std::string_view key, bool default_value);
// readstring: the value unchanged.
std::string readstring(RecordLines& lines, std::string_view key, std::string_view default_value);

// Typed writes append one line; they never replace an existing one.
void writeint(RecordLines& lines, std::string_view key, int32_t value);
void writebool(RecordLines& lines, std::string_view key, bool value);
void writestring(RecordLines& lines, std::string_view key, std::string_view value);

// Removes every LF, then writes every CR as "&#13;": the result holds no line end.
std::string encodemultiline(std::string_view value);
// Every "&#13;" becomes CR LF.
std::string decodemultiline(std::string_view value);

// The integer conversion of readint on its own; false leaves `out` unchanged.
bool parse_int32(std::string_view text, int32_t& out);

// Throws EUnstorableValue naming `what` when `value` holds CR, LF or NUL.
void check_single_line(std::string_view what, std::string_view value);
// Throws EUnstorableValue naming `what` when `value` holds NUL.
void check_no_nul(std::string_view what, std::string_view value);
