#include "ui/menu_item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_app_context.h"
#include "fake_window.h"

namespace qov::ui {
namespace {

using Type = MenuItem::Type;

// Records the hooks a platform mirror gets and counts its own destruction.
class RecordingItem : public MenuItem {
 public:
  RecordingItem(std::string text, int* destroyed = nullptr)
      : MenuItem(Type::kPopup, std::move(text), {}, nullptr), destroyed_(destroyed) {}
  ~RecordingItem() override {
    if (destroyed_)
      ++*destroyed_;
  }
  void SetChildrenEnabled(bool enabled) override { enabled_calls.push_back(enabled); }
  std::vector<std::string> events;
  std::vector<bool> enabled_calls;

 protected:
  void OnChildAdded(MenuItem* child) override { events.push_back("+" + child->text()); }
  void OnChildRemoved(MenuItem* child) override { events.push_back("-"); }

 private:
  int* destroyed_;
};

TEST(MenuItem, CreateFormsAndLabels) {
  int picks = 0;
  auto full = MenuItem::Create(Type::kCommand, "Open", "Ctrl+O", [&] { ++picks; });
  EXPECT_EQ(full->type(), Type::kCommand);
  EXPECT_EQ(full->GetLabel(), "Open\tCtrl+O");
  full->OnSelected();
  EXPECT_EQ(picks, 1);

  auto plain = MenuItem::Create(Type::kCommand, "Quit", [&] { picks += 10; });
  EXPECT_EQ(plain->hotkey_text(), "");
  EXPECT_EQ(plain->GetLabel(), "Quit");
  plain->OnSelected();
  EXPECT_EQ(picks, 11);

  auto separator = MenuItem::Create(Type::kSeparator);
  EXPECT_EQ(separator->text(), "");
  separator->OnSelected();  // No callback: nothing.
  auto popup = MenuItem::Create(Type::kPopup, "File");
  EXPECT_EQ(popup->text(), "File");
  popup->OnSelected();
  EXPECT_EQ(picks, 11);
}

// Removing keeps the order of the rest, destroys owned children only, and tells the mirror; an
// absent child changes nothing. AddressSanitizer catches a borrowed child deleted by its parent.
TEST(MenuItem, OwnedAndBorrowedChildren) {
  int destroyed = 0;
  RecordingItem borrowed("borrowed", &destroyed);
  {
    RecordingItem bar("bar");
    auto owned = std::make_unique<RecordingItem>("owned", &destroyed);
    MenuItem* owned_ptr = owned.get();
    bar.AddChild(&borrowed);
    bar.AddChild(std::move(owned));
    bar.AddChild(std::make_unique<RecordingItem>("last", &destroyed));
    EXPECT_EQ(bar.events, (std::vector<std::string>{"+borrowed", "+owned", "+last"}));

    bar.RemoveChild(owned_ptr);
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(bar.child_count(), 2u);
    EXPECT_EQ(bar.child(0), &borrowed);
    EXPECT_EQ(bar.child(1)->text(), "last");

    bar.RemoveChild(&borrowed);
    EXPECT_EQ(destroyed, 1);
    RecordingItem stranger("stranger");
    bar.RemoveChild(&stranger);
    bar.RemoveChild(nullptr);
    EXPECT_EQ(bar.events, (std::vector<std::string>{"+borrowed", "+owned", "+last", "-", "-"}));
    bar.AddChild(&borrowed);
  }
  // The parent's destruction took the owned "last" and left the borrowed one.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(borrowed.text(), "borrowed");
}

// The window's menu operations: enabling goes to the root's children, and a pick selects the
// child at the picked position, never one past the list after a removal.
TEST(MenuItem, WindowEnablesAndPicksThroughTheTree) {
  test::FakeAppContext context;
  test::FakeWindow window(context);
  int picks[3] = {};
  auto bar = std::make_unique<RecordingItem>("bar");
  RecordingItem* root = bar.get();
  for (int i = 0; i < 3; ++i) {
    root->AddChild(
        MenuItem::Create(Type::kCommand, "c" + std::to_string(i), [&picks, i] { ++picks[i]; }));
  }
  root->AddChild(MenuItem::Create(Type::kCommand, "empty"));
  window.SetMainMenu(std::move(bar));
  window.SetMainMenuEnabled(false);
  window.SetMainMenuEnabled(true);
  EXPECT_EQ(root->enabled_calls, (std::vector<bool>{false, true}));

  window.MenuCommand(root, 1);
  window.MenuCommand(root, 3);  // A command with no callback does nothing.
  EXPECT_EQ(picks[1], 1);
  root->RemoveChild(root->child(0));
  // A native menu still has four entries; the tree has three.
  window.MenuCommand(root, 3);
  window.MenuCommand(root, 0);
  window.MenuCommand(nullptr, 0);
  EXPECT_EQ(picks[0], 0);
  EXPECT_EQ(picks[1], 2);
  EXPECT_EQ(picks[2], 0);
}

}  // namespace
}  // namespace qov::ui
