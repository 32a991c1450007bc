#pragma once
// The window of the stand-in: a title, a style mask whose closable bit
// decides whether the close box is offered, visibility, a delegate, and the
// window's views in the order the interface file added them.
#include <memory>
#include <string>
#include <vector>

#include "platform/AppKit/NSView.h"

typedef NSUInteger NSWindowStyleMask;
constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;

struct NSNotification {
    std::string name;
    NSObject* object = nullptr;
};

class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    virtual bool windowShouldClose(NSWindow*) { return true; }
    virtual void windowWillClose(const NSNotification&) {}
};

class NSWindow : public NSObject {
public:
    explicit NSWindow(std::string identifier = "",
                      NSWindowStyleMask styleMask = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    ~NSWindow() override;

    const std::string& identifier() const { return identifier_; }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    NSWindowStyleMask styleMask() const { return styleMask_; }
    void setStyleMask(NSWindowStyleMask mask);
    bool isVisible() const { return visible_; }
    // Shown when the main interface has been loaded.
    bool isVisibleAtLaunch() const { return visibleAtLaunch_; }
    void setVisibleAtLaunch(bool visible) { visibleAtLaunch_ = visible; }
    // Not owned.
    void setDelegate(NSWindowDelegate* delegate) { delegate_ = delegate; }
    NSWindowDelegate* delegate() const { return delegate_; }

    void addSubview(std::shared_ptr<NSView> view);
    const std::vector<std::shared_ptr<NSView>>& subviews() const { return views_; }
    // The view with this identifier, or null.
    std::shared_ptr<NSView> viewWithIdentifier(const std::string& identifier) const;
    template <class T>
    std::shared_ptr<T> find(const std::string& identifier) const
    {
        return std::dynamic_pointer_cast<T>(viewWithIdentifier(identifier));
    }

    void makeKeyAndOrderFront(NSObject* sender = nullptr);
    void orderOut(NSObject* sender = nullptr);
    // The close box: refused (false) when the window has no closable bit or
    // its delegate's windowShouldClose says no; otherwise closes it.
    bool performClose(NSObject* sender = nullptr);
    // A close asked from outside the window's own controls (the window
    // manager's close: Alt+F4, a taskbar's Close), which the window cannot
    // stop being asked: the closable bit only decides whether the close box
    // is offered, so the delegate's windowShouldClose decides, as for the
    // close box. Closes the window when it agrees.
    bool requestClose(NSObject* sender = nullptr);
    // Escape: clicks the cancel button (a button of the window whose key
    // equivalent is Escape) when it can be clicked, else requestClose.
    void cancelOperation(NSObject* sender = nullptr);
    // Tells the delegate windowWillClose, then takes the window off screen.
    void close();

private:
    std::string identifier_;
    std::string title_;
    NSWindowStyleMask styleMask_;
    bool visible_ = false;
    bool visibleAtLaunch_ = true;
    NSWindowDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<NSView>> views_;
};
