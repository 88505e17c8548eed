#pragma once

// A window's menu tree in its smallest form: items with children, an enabled flag and a selection
// hook. The SDL window draws no native menu bar; the tree is kept for the overlay and for
// platforms that have one.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qov::ui {

class MenuItem {
 public:
  explicit MenuItem(std::string text = {}) : text_(std::move(text)) {}
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  virtual ~MenuItem() = default;

  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }
  // Enables or disables this item and every item below it.
  void SetEnabled(bool enabled) {
    enabled_ = enabled;
    for (auto& child : children_) {
      child->SetEnabled(enabled);
    }
  }
  MenuItem* AddChild(std::unique_ptr<MenuItem> child) {
    children_.push_back(std::move(child));
    return children_.back().get();
  }
  const std::vector<std::unique_ptr<MenuItem>>& children() const { return children_; }

  // Called on the UI thread when the item is chosen.
  virtual void OnSelected() {}

 private:
  std::string text_;
  bool enabled_ = true;
  std::vector<std::unique_ptr<MenuItem>> children_;
};

}  // namespace qov::ui
