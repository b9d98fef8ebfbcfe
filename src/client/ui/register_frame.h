#pragma once

#include <QString>
#include <optional>

#include "client/ui/screen.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace client::ui {

// The local checks of the registration form, in their order; the first failing one's message,
// or none when the form may be sent. Texts are compared as the user typed them, except that
// username, phone and e-mail lose white space at both ends.
std::optional<QString> registration_problem(const QString& username, const QString& phone,
                                            const QString& email, const QString& password,
                                            const QString& confirm);

// The screen "register". UI thread only; the registration request runs on it and blocks it.
class RegisterFrame : public Screen {
    Q_OBJECT
  public:
    RegisterFrame(QWidget* container, App& app);

    // Empties the error label and all five fields.
    void on_show() override;

    // The register button: local checks, then the request.
    void submit();

    QLabel* error_label() const { return error_; }
    QLineEdit* username_field() const { return username_; }
    QLineEdit* phone_field() const { return phone_; }
    QLineEdit* email_field() const { return email_; }
    QLineEdit* password_field() const { return password_; }
    QLineEdit* confirm_field() const { return confirm_; }
    QPushButton* register_button() const { return button_; }
    QPushButton* login_link() const { return login_link_; }
    QPushButton* home_link() const { return home_link_; }
    QScrollArea* scroll_area() const { return scroll_; }

  protected:
    QWidget* focus_target() override;

  private:
    static constexpr const char* EXAMPLE_EMAIL = "name@example.com";

    QScrollArea* scroll_ = nullptr;
    QLabel* error_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirm_ = nullptr;
    QPushButton* button_ = nullptr;
    QPushButton* login_link_ = nullptr;
    QPushButton* home_link_ = nullptr;
};

}  // namespace client::ui
