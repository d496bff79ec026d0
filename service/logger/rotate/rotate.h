// A log destination that writes into time-slotted files: the file name comes from a
// pattern expanded with the start of the current time slot, a file that reaches the size
// limit continues as name.1, name.2, ... within the slot, a symbolic link follows the newest
// file (replacing a link or a file left at its path, never a directory), and old files are
// found and deleted in the background after each switch. A Writer that finds
// files of its slot already there (a restart) goes on in the newest of them, or in the next
// number when that one is full, so earlier lines always stay in older files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/logger/logger.h"
#include "service/util/error.h"

namespace service::logger::rotate {

struct Options {
  // File name pattern: %Y year, %m month, %d day, %H hour, %M minute, %S second, %y
  // two-digit year, %% a percent sign. Conversions belong in the file name, not the directory.
  std::string pattern;
  // Where the link to the newest file goes; empty: no link.
  std::string link_name;
  int64_t rotation_size = 0;          // bytes; 0 or less: no size limit
  uint32_t rotation_count = 0;        // files kept, the current one included; 0: no count
  int64_t max_age_minutes = 0;        // 0 or less: none (7 days when the count is 0 too)
  int64_t rotation_time_minutes = 0;  // slot length; 0 or less: the current minute
  // The time source; null means the system clock. Slots follow the local wall-clock time.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Thread-safe: every member may be called from any thread; one lock serialises the writes,
// and the clean-up of old files runs on a thread of its own.
class Writer : public Output {
 public:
  // Fails on a pattern it cannot parse and on both a maximum age and a keep count.
  static util::Result<std::shared_ptr<Writer>> New(Options options);
  ~Writer() override;

  // Takes one line for the file of the current slot, switching files first when the slot
  // changed or the size limit was reached (bytes still buffered count towards the size; they
  // are written into the old file before a switch). A switch that cannot open its file fails
  // the write and is tried again on the next one. Lines are buffered until Flush, a switch,
  // or kFlushSize bytes.
  util::Error Write(std::string_view line) override;
  // Writes the buffered lines into the file in use; lines that cannot be written, and a line
  // whose file cannot be opened, are kept for TakeUnwritten (up to kFlushSize * 4 bytes; the
  // oldest go first beyond that).
  util::Error Flush() override;
  std::string TakeUnwritten() override;

  // The file being written, empty before the first write.
  std::string CurrentFileName() const;
  // Blocks until the clean-up of every switch so far has finished: its directory scan and
  // its deletions, which run on a background thread, never under the lock of Write.
  void WaitCleanup();

  struct Impl;

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::logger::rotate
