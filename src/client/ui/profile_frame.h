#pragma once

#include <QString>
#include <functional>
#include <string>

#include "client/ui/screen.h"

class QFrame;
class QLabel;
class QPushButton;
class QTextEdit;

namespace client::ui {

class ContentDialog;

// The screen "profile": who is logged in, the three service texts and the logout button.
// UI thread only; the refresh and the text loads run on workers that only post results back.
class ProfileFrame : public Screen {
    Q_OBJECT
  public:
    ProfileFrame(QWidget* container, App& app);

    // Shows the stored names at once and refreshes them from the service in the background;
    // without a login it passes on to "home".
    void on_show() override;

    void reset_view();

    // Opens the content dialog and returns its text box.
    QTextEdit* show_dialog(const QString& title, const QString& content);

    void show_about();
    void show_disclaimer();
    void show_contact();
    // Opens the dialog with "加载中..." and fills in what `loader` returns on a worker; a text
    // that arrives after the dialog closed is dropped.
    ContentDialog* load_content(const QString& title, std::function<std::string()> loader);

    // Logs out through the home screen, then shows it.
    void logout();

    QLabel* display_name() const { return name_; }
    QLabel* sub_label() const { return sub_; }
    QPushButton* back_button() const { return back_; }
    QPushButton* logout_button() const { return logout_; }
    QFrame* menu_block() const { return menu_; }

  signals:
    // A background refresh has ended and its result, if any, is on screen.
    void refresh_done();

  private:
    void add_row(const QString& icon, const QString& text, std::function<void()> action);
    void show_names(const std::string& email, const std::string& username);
    void apply_refresh(const std::string& email, const std::string& username);

    QLabel* name_ = nullptr;
    QLabel* sub_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* logout_ = nullptr;
    QFrame* menu_ = nullptr;
};

}  // namespace client::ui
