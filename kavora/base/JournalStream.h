#pragma once

#include <string>
#include <string_view>

namespace kavora::base {

// The console copy of the log when standard output is the service manager's
// journal. The journal takes a line's priority from a "<N>" prefix and keeps
// its own time stamp, so such a line is "<3>ERROR: ..." or "<6>INFO: ..."
// without the log's time; the log files keep their format whatever stdout is.
namespace journal_stream {

// True when `journalStream` (the JOURNAL_STREAM variable, "DEVICE:INODE") names
// the file open on descriptor `fd`; false for a null or malformed value.
bool Names(const char* journalStream, int fd);

// A log line "TIME>  PREFIX: message\n" in the journal's form: the priority
// prefix (3 for ERROR, 6 for everything else) in place of the time.
std::string JournalLine(std::string_view line);

}  // namespace journal_stream

}  // namespace kavora::base
