#pragma once

// A window's menu tree: a menu bar at the root, popups holding further items, separators, and
// commands whose callback runs when the user picks them. Children are owned (destroyed when
// removed or with their parent) or borrowed (never destroyed by the parent). A platform with
// native menus derives from MenuItem and mirrors the tree through OnChildAdded and
// OnChildRemoved; SDL has no native menus, so there the tree is plain and nothing is shown.
// UI thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qov::ui {

class MenuItem {
 public:
  enum class Type : uint32_t {
    kPopup = 0,
    kSeparator = 1,
    kMenuBar = 2,
    kCommand = 3,
  };

  // The platform's item (a plain MenuItem on SDL).
  static std::unique_ptr<MenuItem> Create(Type type, const std::string& text,
                                          const std::string& hotkey_text,
                                          std::function<void()> callback);
  static std::unique_ptr<MenuItem> Create(Type type) { return Create(type, {}, {}, nullptr); }
  static std::unique_ptr<MenuItem> Create(Type type, const std::string& text) {
    return Create(type, text, {}, nullptr);
  }
  static std::unique_ptr<MenuItem> Create(Type type, const std::string& text,
                                          std::function<void()> callback) {
    return Create(type, text, {}, std::move(callback));
  }

  MenuItem(Type type, std::string text, std::string hotkey_text, std::function<void()> callback);
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  // Destroys the owned children.
  virtual ~MenuItem();

  Type type() const { return type_; }
  const std::string& text() const { return text_; }
  // Shown after the text (a key combination written out); it binds no key.
  const std::string& hotkey_text() const { return hotkey_text_; }
  // The text of a native command entry: text, a tab and the hotkey text when there is one.
  std::string GetLabel() const;

  // Append a borrowed or an owned child, then OnChildAdded.
  void AddChild(MenuItem* child);
  void AddChild(std::unique_ptr<MenuItem> child);
  // Removes the first entry of that child (destroying it when owned), keeping the order of the
  // rest, then OnChildRemoved; an absent child changes nothing. The child is destroyed before
  // OnChildRemoved: the hook may compare the pointer but not use it.
  void RemoveChild(MenuItem* child);
  size_t child_count() const { return children_.size(); }
  // The child at `index`, which must exist.
  MenuItem* child(size_t index) const { return children_[index].item; }

  // Runs the callback, when there is one.
  void OnSelected();

  // Enables or greys the direct children (the platform's native entries).
  virtual void SetChildrenEnabled(bool enabled) {}

 protected:
  virtual void OnChildAdded(MenuItem* child) {}
  virtual void OnChildRemoved(MenuItem* child) {}

 private:
  struct Entry {
    MenuItem* item;
    bool owned;
  };

  Type type_;
  std::vector<Entry> children_;
  std::string text_;
  std::string hotkey_text_;
  std::function<void()> callback_;
};

}  // namespace qov::ui
