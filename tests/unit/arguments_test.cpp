#include "app/arguments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Words final : public app::WordSource {
  public:
    explicit Words(std::vector<std::string> words) : words_(std::move(words)) {}
    std::optional<std::string_view> next() override {
        if (index_ >= words_.size())
            return std::nullopt;
        ++read_;
        return words_[index_++];
    }
    std::size_t read() const { return read_; }

  private:
    std::vector<std::string> words_;
    std::size_t index_ = 0;
    std::size_t read_ = 0;
};

TEST(Arguments, BuildsEachModeVerbatim) {
    Words remote({"prog", "-r", "debug", "", "", ""});
    EXPECT_EQ(app::from_iter(remote).mode,
              app::Mode(app::RemoteMode{app::Channel::Debug, "", "", ""}));

    Words local({"prog", "--local", "release", " T ", "/tmp/a.zip", "x", "y"});
    const app::Arguments arguments = app::from_iter(local);
    EXPECT_EQ(arguments.program, "prog");
    EXPECT_EQ(arguments.mode,
              app::Mode(app::LocalMode{app::Channel::Release, " T ", "/tmp/a.zip"}));
    EXPECT_EQ(local.read(), 5u);  // the extra words are never read

    Words none({""});
    EXPECT_EQ(app::from_iter(none).mode, app::Mode(app::DefaultMode{}));
}

TEST(ArgumentsDeathTest, NoWordsAtAllIsFatal) {
    // The kernel supplies an empty program name when a program is started with no words, so
    // this case can only be reached from inside.
    EXPECT_EXIT(
        {
            Words empty({});
            app::from_iter(empty);
        },
        testing::ExitedWithCode(101), "^Malformed arguments: Missing program name\n");
}

}  // namespace
