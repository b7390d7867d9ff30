#include "platform/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tessivo::platform {
namespace {

// A pipe holding `bytes`, closed for writing: its reader sees them, then the end of input.
class FilledPipe {
  public:
    explicit FilledPipe(const std::string& bytes) {
        if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe";
        EXPECT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds_[1]);
    }
    ~FilledPipe() { ::close(fds_[0]); }
    int fd() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
};

TEST(ReadLine, OneLineAtATimeAndNothingMore) {
    FilledPipe pipe("yes\r\nno\nlast");
    EXPECT_EQ(read_line(pipe.fd(), 100).bytes, "yes\r\n");
    EXPECT_EQ(read_line(pipe.fd(), 100).bytes, "no\n");
    const InputLine last = read_line(pipe.fd(), 100);
    EXPECT_EQ(last.bytes, "last");
    EXPECT_FALSE(last.cut);
    EXPECT_EQ(read_line(pipe.fd(), 100).bytes, "");
}

TEST(ReadLine, StopsAtTheLimit) {
    FilledPipe pipe("abcdef\n");
    const InputLine line = read_line(pipe.fd(), 3);
    EXPECT_EQ(line.bytes, "abc");
    EXPECT_TRUE(line.cut);
    EXPECT_EQ(read_line(pipe.fd(), 3).bytes, "def");  // the rest is still there to read
}

TEST(ReadLine, AClosedDescriptorGivesNothing) {
    const InputLine line = read_line(-1, 10);
    EXPECT_EQ(line.bytes, "");
    EXPECT_FALSE(line.cut);
}

}  // namespace
}  // namespace tessivo::platform
