// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Application.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMessageBox>

namespace {

// Has no owner window, because show_exception can be called where none is known. Blocks in its own
// modal loop until Ok is pressed.
void standard_exception_box(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), message,
                    QMessageBox::Ok);
    box.exec();
}

} // namespace

QFont window_font(int pixels)
{
    QFont f;
    f.setFamilies({QStringLiteral("MS Sans Serif"),
                   QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    return f;
}

// Compares the wide W with narrow letters, the space, brackets and digits at f's own size. In a
// proportional font the i is narrower than the W, so the first comparison already gives false.
bool draws_fixed_pitch(const QFont& f)
{
    // QFontInfo::fixedPitch() misjudges some monospaced families; the advances decide.
    const QFontMetrics m(f);
    const int width = m.horizontalAdvance(QLatin1Char('W'));
    for (QChar c : QStringLiteral("il <>[]{}0x:"))
        if (m.horizontalAdvance(c) != width)
            return false;
    return true;
}

// A family that is not installed is silently replaced by Qt, so the test runs on the substitute
// and not on the name asked for. If Courier New is drawn by a metric twin, the twin's name is
// returned.
QFont fixed_pitch_font(const QStringList& families, int pixels)
{
    QFont platform = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QStringList chain = families;
    chain << platform.family();
    for (const QString& family : chain) {
        QFont f(family);
        f.setStyleHint(QFont::TypeWriter);
        f.setPixelSize(pixels);
        // The family really drawn, which is what the font chooser can show.
        QFont drawn(QFontInfo(f).family());
        // A QFont built from a family name alone has the default size, so the size is set again
        // before measuring.
        drawn.setPixelSize(pixels);
        if (draws_fixed_pitch(drawn))
            return drawn;
    }
    // Reached when no family in the chain passed; the platform font is returned without a further
    // test.
    platform.setFamily(QFontInfo(platform).family());
    platform.setPixelSize(pixels);
    return platform;
}

QFont monitor_font()
{
    return fixed_pitch_font({QStringLiteral("Courier New")}, 11);
}

brontel_application::brontel_application(int& argc, char** argv)
    : QApplication(argc, argv), exception_box(standard_exception_box)
{
    // The name, not the display name: Qt would append a display name to every caption.
    setApplicationName(QString::fromLatin1(brontel_title));
}

bool brontel_application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        show_exception(QString::fromLocal8Bit(e.what()));
        // Tells Qt that the receiver did not handle the event.
        return false;
    }
}

brontel_application* brontel_application::instance()
{
    return dynamic_cast<brontel_application*>(QCoreApplication::instance());
}

void brontel_application::show_exception(const QString& message)
{
    // With a plain QApplication, or before any is built, instance() gives nullptr and the standard
    // box is used.
    brontel_application* app = instance();
    if (app && app->exception_box)
        app->exception_box(message);
    else
        standard_exception_box(message);
}
