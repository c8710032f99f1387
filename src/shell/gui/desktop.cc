/*
 * Implements Desktop with Qt: message boxes that block until closed, and URL opening that first
 * tries QDesktopServices and then starts "x-www-browser" detached. Only the fallback's failure
 * gives `error` a text.
 */
#include "shell/gui/desktop.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>

void ScreenDesktop::inform(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

bool ScreenDesktop::ask(QWidget* parent, const QString& title, const QString& text) {
  // No is the default button, and only an explicit Yes returns true.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

bool ScreenDesktop::open_url(const QString& url, QString& error) {
  if (QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode))) return true;
  // The fallback starts the command detached, so the browser does not depend on this local
  // QProcess; errorString describes why that start failed.
  QProcess browser;
  browser.setProgram("x-www-browser");
  browser.setArguments({url});
  if (browser.startDetached()) return true;
  error = browser.errorString();
  return false;
}
