#pragma once
// Views and controls of the window stand-in. A view carries an identifier
// (the name of the outlet that refers to it in the interface file), so that
// front ends and tests can find it. Every change of what a view shows is
// told to the AppKit backend (platform/AppKit/Backend.h); views are used on
// the main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef long NSInteger;
typedef unsigned long NSUInteger;

class NSWindow;

// The root of the objects that an interface file creates.
class NSObject {
public:
    virtual ~NSObject() = default;
    // Called once the interface file that created the object is loaded.
    virtual void awakeFromNib() {}
};

class NSView : public NSObject, public std::enable_shared_from_this<NSView> {
public:
    explicit NSView(std::string identifier = "") : identifier_(std::move(identifier)) {}

    const std::string& identifier() const { return identifier_; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    NSWindow* window() const { return window_; }

protected:
    // Tells the backend that this view changed (see platform::appkit::Change).
    void changed(int change);

private:
    friend class NSWindow;
    std::string identifier_;
    bool hidden_ = false;
    NSWindow* window_ = nullptr;
};

class NSControl : public NSView {
public:
    using NSView::NSView;
    using Action = std::function<void(NSObject* sender)>;

    // The action the control sends when it is used (target and selector in one).
    void setAction(Action action) { action_ = std::move(action); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    // Sends the action, as a click would; nothing when disabled or hidden.
    bool performClick(NSObject* sender = nullptr);

private:
    Action action_;
    bool enabled_ = true;
};

class NSTextField : public NSControl {
public:
    using NSControl::NSControl;
    const std::string& stringValue() const { return text_; }
    void setStringValue(const std::string& text);
    // The lines of text the field keeps room for, whatever it shows (0: as
    // many as its text takes). Set before its window is first shown.
    int reservedLines() const { return reservedLines_; }
    void setReservedLines(int lines) { reservedLines_ = lines; }

private:
    std::string text_;
    int reservedLines_ = 0;
};

class NSButton : public NSControl {
public:
    using NSControl::NSControl;
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    // "\r": the default button (Enter); "\033": the cancel button (Escape).
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(const std::string& key) { keyEquivalent_ = key; }

private:
    std::string title_;
    std::string keyEquivalent_;
};

class NSProgressIndicator : public NSView {
public:
    using NSView::NSView;
    double minValue() const { return min_; }
    double maxValue() const { return max_; }
    double doubleValue() const { return value_; }
    void setMinValue(double value);
    void setMaxValue(double value);
    // The value is kept within the range.
    void setDoubleValue(double value);
    void incrementBy(double delta);
    // The share of the range reached, 0 to 1 (0 for an empty range).
    double fraction() const;

private:
    double min_ = 0;
    double max_ = 100;
    double value_ = 0;
};

class NSImage {
public:
    // The picture `name` of the main bundle's resource folder ("name" or
    // "name.png"); null when there is no such file.
    static std::shared_ptr<NSImage> imageNamed(const std::string& name);
    NSImage(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

class NSImageView : public NSView {
public:
    using NSView::NSView;
    std::shared_ptr<NSImage> image() const { return image_; }
    void setImage(std::shared_ptr<NSImage> image);

private:
    std::shared_ptr<NSImage> image_;
};

using NSIndexSet = std::set<NSInteger>;

class NSTableColumn {
public:
    explicit NSTableColumn(std::string identifier = "") : identifier_(std::move(identifier)) {}
    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

class NSTableView;

class NSTableViewDataSource {
public:
    virtual ~NSTableViewDataSource() = default;
    virtual NSInteger numberOfRowsInTableView(NSTableView* tableView) = 0;
    // The text of a cell, or none.
    virtual std::optional<std::string> tableView_objectValueForTableColumn_row(NSTableView* tableView,
                                                                               NSTableColumn* column,
                                                                               NSInteger row) = 0;
};

class NSTableViewDelegate {
public:
    virtual ~NSTableViewDelegate() = default;
    // The rows that may be selected out of those proposed (default: all).
    virtual NSIndexSet tableView_selectionIndexesForProposedSelection(NSTableView*, const NSIndexSet& proposed)
    {
        return proposed;
    }
};

class NSTableView : public NSView {
public:
    explicit NSTableView(std::string identifier = "");
    // Not owned: the interface file connects objects that live as long as the window.
    void setDataSource(NSTableViewDataSource* dataSource) { dataSource_ = dataSource; }
    void setDelegate(NSTableViewDelegate* delegate) { delegate_ = delegate; }
    NSTableViewDataSource* dataSource() const { return dataSource_; }
    NSTableColumn* column() { return &column_; }

    // Asks the data source again; the backend shows the new rows.
    void reloadData();
    NSInteger numberOfRows();
    std::optional<std::string> objectValue(NSInteger row);
    // What a click on rows proposes; the delegate decides what is selected.
    void selectRowIndexes(const NSIndexSet& proposed);
    const NSIndexSet& selectedRowIndexes() const { return selection_; }

private:
    NSTableViewDataSource* dataSource_ = nullptr;
    NSTableViewDelegate* delegate_ = nullptr;
    NSTableColumn column_;
    NSIndexSet selection_;
};
