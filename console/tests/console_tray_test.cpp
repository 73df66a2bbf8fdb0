// The console's tray: the state it shows follows the console, and a pause of the protection ends
// on its own, through the same switch as the page's.
#include "console/console_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "testing/test_support.h"

namespace qorva {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A stand-in for the icon: keeps what it was told and hands out its actions.
struct FakeTray : TrayIcon {
  struct Seen {
    std::mutex mutex;
    std::vector<TrayStatus> statuses;
    TrayActions actions;
  };
  explicit FakeTray(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void set_status(const TrayStatus& status) override {
    std::lock_guard lock(seen_->mutex);
    if (seen_->statuses.empty() || !(seen_->statuses.back() == status)) {
      seen_->statuses.push_back(status);
    }
  }
  std::shared_ptr<Seen> seen_;
};

// The console as the tray sees it: a switch, a scan, a language, and the calls made.
struct FakeConsole {
  std::atomic<bool> protection{true};
  std::atomic<bool> scanning{false};
  std::atomic<TrayContent> content{TrayContent::current};
  std::mutex mutex;
  std::string language = "zh";
  std::vector<bool> switched;  // set_protection's values, in order
  std::atomic<int> opened{0}, scans{0}, quits{0};

  ConsoleTrayHooks hooks() {
    ConsoleTrayHooks h;
    h.protection_on = [this] { return protection.load(); };
    h.scanning = [this] { return scanning.load(); };
    h.content = [this] { return content.load(); };
    h.language = [this] {
      std::lock_guard lock(mutex);
      return language;
    };
    h.set_protection = [this](bool on) {
      protection = on;
      std::lock_guard lock(mutex);
      switched.push_back(on);
    };
    h.open_window = [this] { ++opened; };
    h.quick_scan = [this] { ++scans; };
    h.quit = [this] { ++quits; };
    return h;
  }
  std::vector<bool> calls() {
    std::lock_guard lock(mutex);
    return switched;
  }
};

class ConsoleTrayTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConsoleTray> start(std::chrono::milliseconds pause_length) {
    return std::make_unique<ConsoleTray>(
        console_.hooks(),
        [this](TrayActions actions, const TrayStatus& status) {
          seen_->actions = std::move(actions);
          auto tray = std::make_unique<FakeTray>(seen_);
          tray->set_status(status);
          return tray;
        },
        pause_length, 10ms);
  }
  TrayStatus last() {
    std::lock_guard lock(seen_->mutex);
    return seen_->statuses.empty() ? TrayStatus{} : seen_->statuses.back();
  }
  bool shows(const TrayStatus& want) {
    return eventually([&] { return last() == want; }, 5s);
  }

  FakeConsole console_;
  std::shared_ptr<FakeTray::Seen> seen_ = std::make_shared<FakeTray::Seen>();
};

TEST_F(ConsoleTrayTest, TheIconFollowsTheConsolesState) {
  auto tray = start(ConsoleTray::PAUSE_LENGTH);
  EXPECT_TRUE(shows({TrayProtection::on, false, "zh"}));
  struct Case {
    bool protection, scanning;
    const char* language;
    TrayStatus shown;
  };
  const std::vector<Case> cases = {
      {false, false, "zh", {TrayProtection::off, false, "zh"}},
      {false, true, "en", {TrayProtection::off, true, "en"}},
      {true, true, "en", {TrayProtection::on, true, "en"}},
      {true, false, "zh", {TrayProtection::on, false, "zh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tray_state_text(c.shown));
    console_.protection = c.protection;
    console_.scanning = c.scanning;
    {
      std::lock_guard lock(console_.mutex);
      console_.language = c.language;
    }
    EXPECT_TRUE(shows(c.shown));
  }
  // The menu's other entries are the owner's own actions.
  seen_->actions.open_window();
  seen_->actions.quick_scan();
  seen_->actions.quit();
  EXPECT_EQ(console_.opened + console_.scans * 10 + console_.quits * 100, 111);
  EXPECT_TRUE(console_.calls().empty());
}

// Over demonstration content the tray never says "Protected"; new content (a reload) and content
// growing old show at the next look, with no call from the console.
TEST_F(ConsoleTrayTest, TheContentsStateShowsAsThePageSaysIt) {
  console_.content = TrayContent::demonstration;
  auto tray = start(ConsoleTray::PAUSE_LENGTH);
  const TrayStatus demo{TrayProtection::on, false, "zh", TrayContent::demonstration};
  EXPECT_TRUE(shows(demo));
  EXPECT_EQ(tray_state_text(last()), "演示内容");
  EXPECT_FALSE(tray_warns(last()));
  console_.content = TrayContent::current;
  EXPECT_TRUE(shows({TrayProtection::on, false, "zh", TrayContent::current}));
  EXPECT_EQ(tray_state_text(last()), "已受保护");
  console_.content = TrayContent::out_of_date;
  EXPECT_TRUE(shows({TrayProtection::on, false, "zh", TrayContent::out_of_date}));
  EXPECT_EQ(tray_state_text(last()), "已受保护，内容已过期");
  EXPECT_TRUE(tray_warns(last()));
}

TEST_F(ConsoleTrayTest, APauseSwitchesOffAndOnAgainOnItsOwn) {
  testing::LogCapture log;
  auto tray = start(300ms);
  seen_->actions.pause();
  EXPECT_EQ(console_.calls(), std::vector<bool>{false});
  EXPECT_TRUE(shows({TrayProtection::paused, false, "zh"}));
  EXPECT_TRUE(tray->paused());
  EXPECT_TRUE(log.contains("[托盘] 防护已暂停 15 分钟"));
  EXPECT_TRUE(shows({TrayProtection::on, false, "zh"}));
  EXPECT_FALSE(tray->paused());
  EXPECT_EQ(console_.calls(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(log.contains("[托盘] 暂停已结束, 防护重新开启"));
}

TEST_F(ConsoleTrayTest, AResumeOrATurnOnEndsThePauseAndNoTimerComesAfter) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::vector<bool> calls;
  };
  const std::vector<Case> cases = {
      {"resume", [this] { seen_->actions.resume(); }, {false, true}},
      {"turn on", [this] { seen_->actions.turn_on(); }, {false, true}},
      // The page's switch during the pause: the pause is over, nothing switches again.
      {"the page", [this] { console_.protection = true; }, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(console_.mutex);
      console_.switched.clear();
    }
    console_.protection = true;
    auto tray = start(400ms);
    seen_->actions.pause();
    ASSERT_TRUE(shows({TrayProtection::paused, false, "zh"}));
    c.end();
    EXPECT_TRUE(shows({TrayProtection::on, false, "zh"}));
    // Past the pause's end: it switched nothing.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(console_.calls(), c.calls);
    EXPECT_EQ(last(), (TrayStatus{TrayProtection::on, false, "zh"}));
  }
  // With the protection off there is nothing to pause, and no pause to resume.
  console_.protection = false;
  {
    std::lock_guard lock(console_.mutex);
    console_.switched.clear();
  }
  auto tray = start(100ms);
  seen_->actions.pause();
  seen_->actions.resume();
  EXPECT_TRUE(console_.calls().empty());
  seen_->actions.turn_on();
  EXPECT_EQ(console_.calls(), std::vector<bool>{true});
  EXPECT_TRUE(shows({TrayProtection::on, false, "zh"}));
}

TEST_F(ConsoleTrayTest, AConsoleThatEndsDuringAPauseSwitchesNothingMore) {
  auto tray = start(200ms);
  seen_->actions.pause();
  const auto before = std::chrono::steady_clock::now();
  tray.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 150ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(console_.calls(), std::vector<bool>{false});
}

}  // namespace
}  // namespace qorva
