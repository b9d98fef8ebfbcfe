#pragma once

#include <QString>
#include <string>

#include "client/ui/screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace client::ui {

// The screen "login". UI thread only; the login request runs on it and blocks it.
class LoginFrame : public Screen {
    Q_OBJECT
  public:
    LoginFrame(QWidget* container, App& app);

    // Empties both fields and the error label, or shows the error handed to show_with_error.
    void on_show() override;

    // Shows this screen with `error` in its error label and `email` already in its field, e.g.
    // after the login expired.
    void show_with_error(const QString& error, const QString& email = QString());

    // The login button and Return in the password field: local checks, then the request.
    void login();

    QLabel* error_label() const { return error_; }
    QLineEdit* email_field() const { return email_; }
    QLineEdit* password_field() const { return password_; }
    QPushButton* login_button() const { return button_; }
    QPushButton* register_link() const { return register_link_; }
    QPushButton* home_link() const { return home_link_; }

  protected:
    QWidget* focus_target() override;

  private:
    // Placeholder of the e-mail field.
    static constexpr const char* EXAMPLE_EMAIL = "name@example.com";

    QString pending_error_;
    QString pending_email_;
    QLabel* error_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* button_ = nullptr;
    QPushButton* register_link_ = nullptr;
    QPushButton* home_link_ = nullptr;
};

}  // namespace client::ui
