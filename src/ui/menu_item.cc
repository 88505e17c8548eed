/*
 * Builds and takes apart a menu tree whose entries pair a raw child pointer with an ownership
 * flag; that flag alone decides whether the parent deletes the child. Adding and removing update
 * the list first and call the virtual hook afterwards, so an override sees the new list.
 */
#include "ui/menu_item.h"

#include <algorithm>
#include <utility>

namespace qov::ui {

std::unique_ptr<MenuItem> MenuItem::Create(Type type, const std::string& text,
                                           const std::string& hotkey_text,
                                           std::function<void()> callback) {
  // SDL has no native menus: the tree stays platform-independent.
  return std::make_unique<MenuItem>(type, text, hotkey_text, std::move(callback));
}

MenuItem::MenuItem(Type type, std::string text, std::string hotkey_text,
                   std::function<void()> callback)
    : type_(type),
      text_(std::move(text)),
      hotkey_text_(std::move(hotkey_text)),
      callback_(std::move(callback)) {}

MenuItem::~MenuItem() {
  // Teardown calls no OnChildRemoved for the children.
  for (const Entry& entry : children_) {
    if (entry.owned) {
      delete entry.item;
    }
  }
}

std::string MenuItem::GetLabel() const {
  if (hotkey_text_.empty()) {
    return text_;
  }
  return text_ + '\t' + hotkey_text_;
}

void MenuItem::AddChild(MenuItem* child) {
  children_.push_back({child, false});
  OnChildAdded(child);
}

void MenuItem::AddChild(std::unique_ptr<MenuItem> child) {
  MenuItem* item = child.get();
  children_.push_back({child.release(), true});
  OnChildAdded(item);
}

void MenuItem::RemoveChild(MenuItem* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const Entry& entry) { return entry.item == child; });
  if (it == children_.end()) {
    return;
  }
  // Copied out first, because erase invalidates the iterator.
  const bool owned = it->owned;
  children_.erase(it);
  if (owned) {
    delete child;
  }
  OnChildRemoved(child);
}

void MenuItem::OnSelected() {
  // Separators and popups may carry no callback, and calling an empty std::function throws.
  if (callback_) {
    callback_();
  }
}

}  // namespace qov::ui
