// The AppKit side of the installer panel and the uninstall prompt: single
// platform operations only; the logic is in installer_window.cpp and
// uninstall_prompt.cpp. Built on macOS with -fobjc-arc, linked with AppKit.
#import <AppKit/AppKit.h>

#include <cstdint>

#include "base/platform.h"
#include "extractor/ui/window_system.h"

// What @autoreleasepool compiles to; lets the plain C++ logic open scopes.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* token);

// Holds the panel and its controls; reports the Close button and the close
// box to the window logic, which keeps the panel's state.
@interface VelmoraInstallerProgressUI : NSObject <NSWindowDelegate>
@property(nonatomic, strong) NSPanel* panel;
@property(nonatomic, strong) NSTextField* instructionLabel;
@property(nonatomic, strong) NSTextField* phaseLabel;
@property(nonatomic, strong) NSProgressIndicator* progressIndicator;
@property(nonatomic, strong) NSButton* closeButton;
@property(nonatomic, assign) extractor::ui::PanelEvents* events;
- (void)dismiss:(id)sender;
@end

@implementation VelmoraInstallerProgressUI
- (void)dismiss:(id)sender {
  (void)sender;
  if (self.events != nullptr) self.events->closeClicked();
}
- (BOOL)windowShouldClose:(NSWindow*)sender {
  (void)sender;
  return self.events != nullptr && self.events->closeBoxClicked() ? YES : NO;
}
@end

namespace extractor::ui {
namespace {

NSString* str(std::string_view s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

class AppKitPanel final : public Panel {
 public:
  explicit AppKitPanel(VelmoraInstallerProgressUI* ui) : ui_(ui) {}
  ~AppKitPanel() override {
    ui_.events = nullptr;
    ui_.panel.delegate = nil;
  }
  void setTitle(std::string_view s) override { ui_.instructionLabel.stringValue = str(s); }
  void setPhaseText(std::string_view s) override { ui_.phaseLabel.stringValue = str(s); }
  void setBarIndeterminate(bool b) override { ui_.progressIndicator.indeterminate = b ? YES : NO; }
  void setBarValue(double v) override { ui_.progressIndicator.doubleValue = v; }
  void startBarAnimation() override { [ui_.progressIndicator startAnimation:nil]; }
  void stopBarAnimation() override { [ui_.progressIndicator stopAnimation:nil]; }
  void showCloseButton() override {
    ui_.closeButton.hidden = NO;
    [ui_.panel makeFirstResponder:ui_.closeButton];
  }
  void orderOut() override { [ui_.panel orderOut:nil]; }
  void close() override { [ui_.panel close]; }

 private:
  VelmoraInstallerProgressUI* ui_;
};

class AppKitRunningApplication final : public RunningApplication {
 public:
  explicit AppKitRunningApplication(NSRunningApplication* app) : app_(app) {}
  std::optional<std::string> bundlePath() override {
    NSURL* url = app_.bundleURL;
    if (url == nil || url.path == nil) return std::nullopt;
    return std::string(url.path.UTF8String);
  }
  void terminate() override { [app_ terminate]; }
  void forceTerminate() override { [app_ forceTerminate]; }
  bool isTerminated() override { return app_.terminated == YES; }

 private:
  NSRunningApplication* app_;
};

class AppKitWindowSystem final : public WindowSystem {
 public:
  bool isMainThread() override { return [NSThread isMainThread] == YES; }
  void* enterScope() override { return objc_autoreleasePoolPush(); }
  void leaveScope(void* token) override { objc_autoreleasePoolPop(token); }

  void prepareApplication() override {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
  }
  void activate() override {
    // Newer SDKs mark this call for deprecation in favour of a cooperative
    // activate, which may leave the panel behind the frontmost application.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
  }

  std::unique_ptr<Panel> openPanel(const PanelTexts& texts, PanelEvents& events) override {
    VelmoraInstallerProgressUI* ui = [[VelmoraInstallerProgressUI alloc] init];
    ui.events = &events;

    NSPanel* panel = [[NSPanel alloc] initWithContentRect:NSMakeRect(0, 0, 460, 190)
                                                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable
                                                  backing:NSBackingStoreBuffered
                                                    defer:NO];
    if (panel == nil) return nullptr;
    panel.title = str(texts.windowTitle);
    panel.releasedWhenClosed = NO;
    panel.hidesOnDeactivate = NO;
    panel.delegate = ui;

    NSTextField* title = [NSTextField labelWithString:str(texts.title)];
    title.font = [NSFont systemFontOfSize:17 weight:NSFontWeightSemibold];
    NSTextField* phase = [NSTextField labelWithString:str(texts.phase)];
    phase.textColor = [NSColor secondaryLabelColor];
    phase.lineBreakMode = NSLineBreakByTruncatingTail;
    NSProgressIndicator* bar = [[NSProgressIndicator alloc] init];
    bar.style = NSProgressIndicatorStyleBar;
    bar.indeterminate = YES;
    bar.minValue = 0;
    bar.maxValue = 100;
    [bar startAnimation:nil];
    NSButton* close = [NSButton buttonWithTitle:@"Close" target:ui action:@selector(dismiss:)];
    close.bezelStyle = NSBezelStyleRounded;
    close.keyEquivalent = @"\r";
    close.hidden = YES;

    NSView* content = panel.contentView;
    for (NSView* v in @[ title, phase, bar, close ]) {
      v.translatesAutoresizingMaskIntoConstraints = NO;
      [content addSubview:v];
    }
    [NSLayoutConstraint activateConstraints:@[
      [title.leadingAnchor constraintEqualToAnchor:content.leadingAnchor constant:24],
      [title.trailingAnchor constraintEqualToAnchor:content.trailingAnchor constant:-24],
      [title.topAnchor constraintEqualToAnchor:content.topAnchor constant:24],
      [phase.leadingAnchor constraintEqualToAnchor:title.leadingAnchor],
      [phase.trailingAnchor constraintEqualToAnchor:title.trailingAnchor],
      [phase.topAnchor constraintEqualToAnchor:title.bottomAnchor constant:12],
      [bar.leadingAnchor constraintEqualToAnchor:title.leadingAnchor],
      [bar.trailingAnchor constraintEqualToAnchor:title.trailingAnchor],
      [bar.topAnchor constraintEqualToAnchor:phase.bottomAnchor constant:18],
      [close.trailingAnchor constraintEqualToAnchor:title.trailingAnchor],
      [close.bottomAnchor constraintEqualToAnchor:content.bottomAnchor constant:-18],
      [close.widthAnchor constraintGreaterThanOrEqualToConstant:88],
    ]];

    ui.panel = panel;
    ui.instructionLabel = title;
    ui.phaseLabel = phase;
    ui.progressIndicator = bar;
    ui.closeButton = close;

    [panel center];
    [panel makeKeyAndOrderFront:nil];
    return std::make_unique<AppKitPanel>(ui);
  }

  bool dispatchNextEvent(double waitSeconds) override {
    NSDate* limit = waitSeconds > 0 ? [NSDate dateWithTimeIntervalSinceNow:waitSeconds] : [NSDate date];
    NSEvent* event = [NSApp nextEventMatchingMask:NSEventMaskAny
                                        untilDate:limit
                                           inMode:NSDefaultRunLoopMode
                                          dequeue:YES];
    if (event == nil) return false;
    [NSApp sendEvent:event];
    return true;
  }
  void updateWindows() override { [NSApp updateWindows]; }
  void beep() override { NSBeep(); }

  long runModalAlert(const Alert& a) override {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = str(a.messageText);
    alert.informativeText = str(a.informativeText);
    alert.alertStyle = NSAlertStyleWarning;
    for (const auto& b : a.buttons) [alert addButtonWithTitle:str(b)];
    return static_cast<long>([alert runModal]);
  }

  std::vector<std::unique_ptr<RunningApplication>> runningApplications() override {
    std::vector<std::unique_ptr<RunningApplication>> out;
    for (NSRunningApplication* app in [NSWorkspace sharedWorkspace].runningApplications)
      out.push_back(std::make_unique<AppKitRunningApplication>(app));
    return out;
  }

  std::string resolvePath(std::string_view utf8) override {
    NSString* p = [[str(utf8) stringByStandardizingPath] stringByResolvingSymlinksInPath];
    return p != nil ? std::string(p.UTF8String) : std::string();
  }

  void sleepMillis(unsigned ms) override { base::platform::sleepNanos(std::uint64_t{ms} * 1'000'000); }
};

}  // namespace

WindowSystem& platformWindowSystem() {
  static AppKitWindowSystem ws;
  return ws;
}

}  // namespace extractor::ui
