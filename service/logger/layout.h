// The two line layouts of the process logger. Each appends one whole line, newline
// included, to `out`; the logger formats on the caller's thread and only writes under its
// lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/logger/logger.h"

namespace service::logger {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view msg;
  const Fields* fields = nullptr;  // may be null
  std::string_view refused;        // the refusal text, empty when nothing was refused
};

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
std::string_view LevelName(Level level);

// The local time in RFC 3339 form with seconds and the zone offset ("Z" for UTC).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// key=value pairs: time, level, msg (when not empty), the refused-field key, then the
// fields in ascending key order. Values outside [A-Za-z0-9@-./^_+] are double-quoted with
// backslash escapes, so no value can break a line apart.
void AppendText(std::string& out, const Record& r);

// One JSON object with members in ascending key order, strings escaped by the codec.
void AppendJSON(std::string& out, const Record& r);

// The line of `r` in `format`, in a per-thread buffer: valid until the thread formats its
// next line. What the logger writes.
std::string_view FormatLine(Format format, const Record& r);

// A field value as the text layout shows it before quoting (an error as its text, a float
// in its shortest form, with an exponent from 1e6 on and below 1e-4).
void AppendValueText(std::string& out, const FieldValue& v);

}  // namespace service::logger
