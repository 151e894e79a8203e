// Test-only: a scripted window system that records every platform operation
// as one line of a transcript, answers alerts and reports running
// applications as scripted, and records pauses instead of sleeping.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extractor/ui/window_system.h"
#include "support/bundle_builder.h"

namespace extractor::ui::testing {

class FakeWindowSystem final : public WindowSystem {
 public:
  enum class Event { CloseBox, CloseButton, Other };

  // A scripted running application: it ends after `endsAfterChecks` checks
  // of isTerminated that follow the polite request (never when negative).
  struct App {
    std::optional<std::string> bundlePath;
    int endsAfterChecks = -1;
    bool askedToQuit = false;
    bool forced = false;
    int checks = 0;
  };

  // --- script ---
  bool mainThread = true;
  bool canOpenPanel = true;
  std::deque<Event> pending;       // already waiting: any dispatch takes one
  std::deque<Event> whileWaiting;  // the user's acts: one per dispatch that may wait
  long alertAnswer = 0;
  std::vector<std::shared_ptr<App>> apps;
  std::map<std::string, std::string, std::less<>> links;  // resolvePath: exact input -> output

  // --- record ---
  std::vector<std::string> log;
  std::vector<Alert> alerts;
  std::vector<unsigned> sleeps;
  int openScopes = 0;
  int waitingRounds = 0;  // dispatches that were allowed to wait
  // The script ran out while the panel waited for the user: the fake pressed
  // Close so the test cannot hang.
  bool ranDry = false;

  bool isMainThread() override { return mainThread; }
  void* enterScope() override {
    ++openScopes;
    return this;
  }
  void leaveScope(void*) override { --openScopes; }
  void prepareApplication() override { log.push_back("prepareApplication"); }
  void activate() override { log.push_back("activate"); }

  std::unique_ptr<Panel> openPanel(const PanelTexts& t, PanelEvents& e) override {
    log.push_back("openPanel " + t.windowTitle + "|" + t.title + "|" + t.phase);
    if (!canOpenPanel) return nullptr;
    sink_ = &e;
    return std::make_unique<FakePanel>(*this);
  }

  bool dispatchNextEvent(double waitSeconds) override {
    std::deque<Event>* queue = &pending;
    if (pending.empty() && waitSeconds > 0) {
      ++waitingRounds;
      queue = &whileWaiting;
      if (whileWaiting.empty() && sink_ != nullptr) {
        ranDry = true;
        sink_->closeClicked();
        return false;
      }
    }
    if (queue->empty()) return false;
    Event ev = queue->front();
    queue->pop_front();
    if (sink_ == nullptr) return true;
    switch (ev) {
      case Event::CloseBox:
        log.push_back(std::string("closeBox ") + (sink_->closeBoxClicked() ? "allowed" : "refused"));
        break;
      case Event::CloseButton:
        log.push_back("closeButton");
        sink_->closeClicked();
        break;
      case Event::Other:
        break;
    }
    return true;
  }

  void updateWindows() override { log.push_back("updateWindows"); }
  void beep() override { log.push_back("beep"); }

  long runModalAlert(const Alert& a) override {
    log.push_back("alert " + a.messageText);
    alerts.push_back(a);
    return alertAnswer;
  }

  std::vector<std::unique_ptr<RunningApplication>> runningApplications() override {
    std::vector<std::unique_ptr<RunningApplication>> out;
    for (auto& a : apps) out.push_back(std::make_unique<FakeApp>(a));
    return out;
  }

  std::string resolvePath(std::string_view p) override {
    auto it = links.find(p);
    return it != links.end() ? it->second : std::string(p);
  }

  void sleepMillis(unsigned ms) override { sleeps.push_back(ms); }

  // The transcript without the pump's updateWindows lines.
  std::vector<std::string> panelCalls() const {
    std::vector<std::string> out;
    for (auto& l : log)
      if (l != "updateWindows") out.push_back(l);
    return out;
  }

 private:
  class FakePanel final : public Panel {
   public:
    explicit FakePanel(FakeWindowSystem& ws) : ws_(ws) {}
    ~FakePanel() override {
      ws_.log.push_back("releasePanel");
      ws_.sink_ = nullptr;
    }
    void setTitle(std::string_view s) override { ws_.log.push_back("title " + std::string(s)); }
    void setPhaseText(std::string_view s) override { ws_.log.push_back("phase " + std::string(s)); }
    void setBarIndeterminate(bool b) override { ws_.log.push_back(b ? "indeterminate" : "determinate"); }
    void setBarValue(double v) override { ws_.log.push_back("value " + std::to_string(static_cast<int>(v))); }
    void startBarAnimation() override { ws_.log.push_back("startAnimation"); }
    void stopBarAnimation() override { ws_.log.push_back("stopAnimation"); }
    void showCloseButton() override { ws_.log.push_back("showClose"); }
    void orderOut() override { ws_.log.push_back("orderOut"); }
    void close() override { ws_.log.push_back("close"); }

   private:
    FakeWindowSystem& ws_;
  };

  class FakeApp final : public RunningApplication {
   public:
    explicit FakeApp(std::shared_ptr<App> a) : a_(std::move(a)) {}
    std::optional<std::string> bundlePath() override { return a_->bundlePath; }
    void terminate() override { a_->askedToQuit = true; }
    void forceTerminate() override { a_->forced = true; }
    bool isTerminated() override {
      if (a_->forced) return true;
      if (!a_->askedToQuit) return false;
      ++a_->checks;
      return a_->endsAfterChecks >= 0 && a_->checks > a_->endsAfterChecks;
    }

   private:
    std::shared_ptr<App> a_;
  };

  PanelEvents* sink_ = nullptr;
};

// Installs a fake for the lifetime of a test.
class InstalledFake {
 public:
  InstalledFake() { setWindowSystem(&fake); }
  ~InstalledFake() { setWindowSystem(nullptr); }
  FakeWindowSystem fake;
};

// Everything written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    std::string name = test_support::tempParent() + "/velmora-stderr-XXXXXX";
    fd_ = ::mkstemp(name.data());
    ::unlink(name.c_str());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }

  std::string finish() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace extractor::ui::testing
