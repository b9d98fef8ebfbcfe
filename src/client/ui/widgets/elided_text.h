#pragma once

#include <QLabel>
#include <QRadioButton>
#include <QStringList>

namespace client::ui {

// A label that shows at most `max_lines` wrapped lines of its text; when more would follow, the
// last line shown ends in "…" and hovering shows the whole text. text() stays the whole text.
// Long texts from the service therefore never push the controls below out of sight.
class ClampedLabel : public QLabel {
    Q_OBJECT
  public:
    ClampedLabel(QWidget* parent, int max_lines);

    // The lines drawn at the label's current width.
    QStringList shown_lines() const;
    // Whether some of the text is not drawn.
    bool clamped() const;
    int max_lines() const { return max_lines_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct Lines {
        QStringList lines;
        bool cut = false;
        int height = 0;
    };
    Lines lay_out(int text_width) const;
    int text_width() const;

    int max_lines_;
};

// A radio button whose text is cut to its width with "…"; the whole text is its tooltip.
class ElidedRadioButton : public QRadioButton {
    Q_OBJECT
  public:
    ElidedRadioButton(const QString& text, QWidget* parent);

    // The text as drawn at the current width.
    QString shown_text() const;

    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int text_room() const;
};

}  // namespace client::ui
