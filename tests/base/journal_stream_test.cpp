/*
 * Checks how journal_stream matches a "device:inode" value against an open descriptor, and how it
 * turns a finished log line into one with a journal priority.
 */
#include <kavora/base/JournalStream.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

using namespace kavora::base;

TEST(JournalStream, NamesOnlyTheFileOpenOnTheDescriptor) {
  std::FILE* mine = std::tmpfile();
  // Both files stay open until the end, so they cannot share an inode and the second is a true
  // mismatch.
  std::FILE* other = std::tmpfile();
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(other, nullptr);
  struct stat status {};
  ASSERT_EQ(fstat(fileno(mine), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  // Decimal device and inode joined by a colon, the form systemd gives JOURNAL_STREAM.
  const std::string named = device + ":" + inode;

  EXPECT_TRUE(journal_stream::Names(named.c_str(), fileno(mine)));
  // Another file, an unset variable and malformed values name nothing.
  EXPECT_FALSE(journal_stream::Names(named.c_str(), fileno(other)));
  EXPECT_FALSE(journal_stream::Names(nullptr, fileno(mine)));
  // Each value is close to the valid one; the "+" and the trailing "x" would pass a lenient parser
  // such as strtoull.
  for (const std::string& bad : {std::string(), device, ":" + inode, device + ":", device + ":" + inode + "x",
                                 device + ":+" + inode, "x" + device + ":" + inode}) {
    EXPECT_FALSE(journal_stream::Names(bad.c_str(), fileno(mine))) << bad;
  }
  // No file is open on -1, so even a well-formed value must not match.
  EXPECT_FALSE(journal_stream::Names(named.c_str(), -1));
  std::fclose(mine);
  std::fclose(other);
}

TEST(JournalStream, LinesGetThePriorityInPlaceOfTheTime) {
  const struct {
    const char* line;
    // The number is the syslog severity, 3 for error and 6 for info; the level word and the
    // newline stay.
    const char* journal;
  } cases[] = {
      {"2027-01-03T07:03:34>  ERROR: bind: Address already in use (game TCP socket 0.0.0.0:39390)\n",
       "<3>ERROR: bind: Address already in use (game TCP socket 0.0.0.0:39390)\n"},
      {"2027-01-03T07:03:34>  INFO: Stop Server\n", "<6>INFO: Stop Server\n"},
      // A message that merely holds the word is not an error.
      {"2027-01-03T07:03:34>  INFO: ERROR: in a name\n", "<6>INFO: ERROR: in a name\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_stream::JournalLine(c.line), c.journal);
}
