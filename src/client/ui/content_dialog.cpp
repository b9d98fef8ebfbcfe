/*
 * Shows a title and a block of read-only text in a small fixed-size window that blocks the
 * application's other windows until it is closed. The constructor lays out the widgets from top to
 * bottom and fills the text through set_content, which can be called again to replace it.
 * content_text turns a load result into the text to display.
 */
#include "client/ui/content_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "client/ui/form_parts.h"
#include "client/ui/theme.h"

namespace client::ui {

ContentDialog::ContentDialog(QWidget* owner, const QString& title, const QString& content)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("contentDialog");
    // Closing deletes the object, so it has to be created with new, and a plain pointer to it
    // dangles afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setFixedSize(360, 420);
    setWindowModality(Qt::ApplicationModal);
    setStyleSheet(QString("#contentDialog { background: %1; }").arg(COLOR_BG));
    // Offsets are from the owner's top left corner on screen: an owner at (100, 200) puts the
    // dialog at (120, 280).
    if (owner) move(owner->mapToGlobal(QPoint(0, 0)) + QPoint(20, 80));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    title_ = form::label(this, title, 17, true, QColor(COLOR_TEXT));
    column->addSpacing(16);
    column->addWidget(title_);
    column->addSpacing(8);

    text_ = new QTextEdit(this);
    text_->setFixedSize(320, 300);
    text_->setAcceptRichText(false);
    text_->setStyleSheet(QString("QTextEdit { background: #f8fafc; color: %1; border: none;"
                                 " border-radius: 8px; padding: 6px; font-size: 14px; }")
                             .arg(COLOR_TEXT_MUTED));
    auto* text_row = new QHBoxLayout;
    text_row->setContentsMargins(20, 0, 20, 0);
    text_row->addWidget(text_);
    column->addLayout(text_row);
    // Needs text_, so it cannot move above the editor's creation.
    set_content(content);

    ok_ = form::primary_button(this, QStringLiteral("知道了"), 36);
    ok_->setFixedWidth(120);
    form::on_click(ok_, [this] { close(); });
    column->addSpacing(16);
    column->addWidget(ok_, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addStretch(1);
}

void ContentDialog::set_content(const QString& content) {
    // Plain text: the service's text is shown, never interpreted as markup.
    text_->setReadOnly(false);
    text_->clear();
    text_->setPlainText(content);
    text_->setReadOnly(true);
}

// A null pointer stands for a failed load and an empty string for a load that brought nothing;
// each has its own message.
QString content_text(const std::string* loaded) {
    if (!loaded) return QStringLiteral("加载失败，请稍后重试");
    if (loaded->empty()) return QStringLiteral("暂无内容");
    return QString::fromStdString(*loaded);
}

}  // namespace client::ui
