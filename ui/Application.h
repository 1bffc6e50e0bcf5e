// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

#include <QApplication>
#include <QFont>
#include <QString>

// The title of the application: the main window's caption and the caption of the box
// that shows an exception escaping a handler.
inline constexpr char brontel_title[] = "Brontel";

// The fonts of the windows: the classic families first, then the platform's own at the
// same pixel size.
QFont window_font(int pixels = 11);
// The monitor's font: a family that is really installed and draws every character at
// one width, so that the Host and PSU columns line up. The classic family when it is
// there (or a metric twin the system substitutes for it), else the platform's fixed font.
QFont monitor_font();
// The first family of the chain that draws at one width; the platform's fixed font when
// none does. Always a family the font database knows, at the given pixel size.
QFont fixed_pitch_font(const QStringList& families, int pixels);
// Whether f draws the monitor's characters all at one width.
bool draws_fixed_pitch(const QFont& f);

// The application object: an exception that escapes an event handler is shown in a box
// captioned with the application's title, and the tool carries on.
class brontel_application : public QApplication {
public:
    brontel_application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // The running application object, or nullptr when there is none of this kind.
    static brontel_application* instance();
    // Shows the message of an exception that left a handler in the running application's
    // exception box.
    static void show_exception(const QString& message);

    // The box that shows such a message; tests replace it.
    std::function<void(const QString& message)> exception_box;
};

// Runs f; an exception it lets out goes to the application's exception box, so that no
// exception ever unwinds through Qt's own frames.
template <typename F>
auto guarded(F f)
{
    return [f](auto&&...) {
        try {
            f();
        } catch (const std::exception& e) {
            brontel_application::show_exception(QString::fromLocal8Bit(e.what()));
        }
    };
}
