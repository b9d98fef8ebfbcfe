#pragma once

#include <QFrame>
#include <functional>
#include <string>

class QLabel;

namespace client::ui {

class RowClickArea;

// A channel group's row in the home screen's list; rebuilt by its owner, never changed after
// construction. UI thread only.
class ChannelGroupRow : public QFrame {
    Q_OBJECT
  public:
    ChannelGroupRow(QWidget* parent, std::function<void()> on_toggle, const QString& title,
                    const QString& icon = QStringLiteral("🌐"), bool expanded = false,
                    bool configured = true);

    bool configured() const { return configured_; }
    QWidget* inner() const;
    QLabel* icon_label() const { return icon_; }
    QLabel* title_label() const { return title_; }
    QLabel* arrow_label() const { return arrow_; }

  private:
    std::function<void()> on_toggle_;
    bool configured_;
    RowClickArea* inner_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* arrow_ = nullptr;
};

class OverseasGroupRow : public ChannelGroupRow {
    Q_OBJECT
  public:
    OverseasGroupRow(QWidget* parent, std::function<void()> on_toggle, bool expanded = false,
                     bool configured = true);
};

class MainlandGroupRow : public ChannelGroupRow {
    Q_OBJECT
  public:
    MainlandGroupRow(QWidget* parent, std::function<void()> on_toggle, bool expanded = false,
                     bool configured = true);
};

// One channel inside an open group, with a tick when it is the selected one. UI thread only.
class SubChannelRow : public QFrame {
    Q_OBJECT
  public:
    SubChannelRow(QWidget* parent, const QString& title, std::string region_id,
                  std::function<void(const std::string&)> on_select, bool configured = true);

    void set_selected(bool selected);

    const std::string& region_id() const { return region_id_; }
    bool configured() const { return configured_; }
    QWidget* inner() const;
    QLabel* title_label() const { return title_; }
    QLabel* tick_label() const { return tick_; }

  private:
    std::string region_id_;
    std::function<void(const std::string&)> on_select_;
    bool configured_;
    RowClickArea* inner_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* tick_ = nullptr;
};

}  // namespace client::ui
