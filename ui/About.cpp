// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/About.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include "ui/Application.h"

// Builds a fixed-size modal-style box with a text, a web address that acts as a link, a notice and
// an Ok button. The constructor creates the controls as children of the dialog, so Qt deletes them
// with it. A click on the address reaches eventFilter(), which passes it to weblabelClick() and on
// to open_url; Ok goes through bOkClick(), which closes the box.
TfAbout::TfAbout(QWidget* owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("fAbout"));
    setWindowTitle(QStringLiteral("About Brontel"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    setFont(window_font());
    setFixedSize(290, 171);
    move(363, 274);
    // weblabelClick() opens the address through this function object, which drops the success flag
    // openUrl() returns.
    open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    Memo1 = new QTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(16, 8, 257, 65);
    Memo1->setFrameStyle(QFrame::NoFrame);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setUndoRedoEnabled(false);
    // Tab goes on to the next control instead of typing into the text.
    Memo1->setTabChangesFocus(true);
    // A text edit fills its background with the Base colour; taking the dialog's Window colour
    // makes it look like part of the box.
    QPalette face = Memo1->palette();
    face.setColor(QPalette::Base, palette().color(QPalette::Window));
    Memo1->setPalette(face);
    Memo1->setPlainText(QStringLiteral("Brontel Version 1.0\n"
                                       "Utility for debugging communication with \n"
                                       "serial versions of the OVAX series of \n"
                                       "power supplies from Quendal"));
    // Each line of the text is a block of its own, so the alignment is merged over the whole
    // document. This has to follow setPlainText(), which replaces the blocks.
    QTextCursor all(Memo1->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    Memo1->document()->setDocumentMargin(0);

    // The address and the notice are wider than the classic 116 and 149 pixels in the
    // fonts found here, so both are centred across the box.
    weblabel = new QLabel(QString::fromLatin1(brontel_web_address), this);
    weblabel->setObjectName(QStringLiteral("weblabel"));
    weblabel->setGeometry(16, 86, 257, 18);
    weblabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    QFont link = window_font(13);
    link.setUnderline(true);
    weblabel->setFont(link);
    QPalette blue = weblabel->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    weblabel->setPalette(blue);
    weblabel->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so its mouse events are watched in eventFilter().
    weblabel->installEventFilter(this);

    Label1 = new QLabel(QString::fromLatin1(brontel_copyright), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 112, 274, 15);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    bOk = new QPushButton(QStringLiteral("Ok"), this);
    bOk->setObjectName(QStringLiteral("bOk"));
    bOk->setGeometry(104, 136, 75, 25);
    // Tab goes from Ok to the text, and the focus starts on Ok although the text was created
    // first.
    setTabOrder(bOk, Memo1);
    bOk->setFocus();

    connect(bOk, &QPushButton::clicked, this, guarded([this] { bOkClick(); }));
}

bool TfAbout::eventFilter(QObject* watched, QEvent* event)
{
    // The type is tested before the cast, since only a mouse event may be read as a QMouseEvent.
    if (watched == weblabel && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        weblabelClick();
        // True ends the event here, so the label itself doesn't get it.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TfAbout::weblabelClick()
{
    // A failure to open is not reported; the box stays open either way.
    open_url(QUrl(weblabel->text()));
}

void TfAbout::bOkClick()
{
    // Closes the box with the Accepted result.
    accept();
}
