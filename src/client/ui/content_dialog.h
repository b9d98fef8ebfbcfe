#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QTextEdit;

namespace client::ui {

// The profile screen's text window: title, a read-only text box and "知道了". Modal for the
// whole application, owned by the main window; it deletes itself when it closes. UI thread only.
class ContentDialog : public QDialog {
    Q_OBJECT
  public:
    ContentDialog(QWidget* owner, const QString& title, const QString& content);

    QTextEdit* text_box() const { return text_; }
    QLabel* title_label() const { return title_; }
    QPushButton* ok_button() const { return ok_; }

    // Replaces the text, which stays read-only for the user.
    void set_content(const QString& content);

  private:
    QLabel* title_ = nullptr;
    QTextEdit* text_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// What a content loader's result becomes on screen: "暂无内容" for an empty text,
// "加载失败，请稍后重试" when the loader failed (none given).
QString content_text(const std::string* loaded);

}  // namespace client::ui
