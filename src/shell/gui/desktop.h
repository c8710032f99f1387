#pragma once

// What the windows ask of the desktop: message boxes and opening a URL in the browser. Behind an
// interface so that tests answer the boxes themselves. GUI thread only.

#include <QString>

class QWidget;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // A box with an OK button; returns when it is closed.
  virtual void inform(QWidget* parent, const QString& title, const QString& text) = 0;
  // A box with Yes and No; true for Yes.
  virtual bool ask(QWidget* parent, const QString& title, const QString& text) = 0;
  // Opens `url` in the default browser. On failure returns false and sets `error` to the
  // system's reason.
  virtual bool open_url(const QString& url, QString& error) = 0;
};

// Message boxes on screen; URLs through the desktop's URL opener, then, when that fails,
// through the system's default browser command "x-www-browser".
class ScreenDesktop : public Desktop {
 public:
  void inform(QWidget* parent, const QString& title, const QString& text) override;
  bool ask(QWidget* parent, const QString& title, const QString& text) override;
  bool open_url(const QString& url, QString& error) override;
};
