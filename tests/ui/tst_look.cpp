// SPDX-License-Identifier: GPL-3.0-or-later
// The look at the default style and font: controls clear of each other and of their
// boxes' frames, texts that fit, and a monitor font that keeps the columns lined up.
#include <QAbstractButton>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QtTest>

#include "ui/About.h"
#include "ui/Detectfrm.h"
#include "ui/Main.h"

namespace {

// The controls placed in a container, its own children only.
QList<QWidget*> controls_of(QWidget* container)
{
    QList<QWidget*> out;
    for (QWidget* w : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!w->isWindow() && w->isVisibleTo(container))
            out << w;
    return out;
}

QRect box_part(const QGroupBox* box, QStyle::SubControl part)
{
    QStyleOptionGroupBox opt;
    opt.initFrom(box);
    opt.text = box->title();
    opt.textAlignment = box->alignment();
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    opt.lineWidth = 1;
    return box->style()->subControlRect(QStyle::CC_GroupBox, &opt, part, box);
}

// Pairs whose fixed places meet on a one-pixel seam (a top at the other's bottom row).
bool fixed_seam(const QWidget* a, const QWidget* b)
{
    static const QList<QPair<QString, QString>> seams{{"DetectBtn", "OpenBtn"}, {"cbChecksum", "cbTimers"}};
    const QRect common = a->geometry().intersected(b->geometry());
    for (const auto& [x, y] : seams)
        if ((a->objectName() == x && b->objectName() == y) || (a->objectName() == y && b->objectName() == x))
            return common.height() <= 1;
    return false;
}

// Every container of a window: no two of its controls overlap; inside a group box every
// control lies within the frame, below its top line and clear of the caption, and the
// caption fits; the texts of labels and buttons fit their controls.
void check_layout(QWidget* window)
{
    QList<QWidget*> containers{window};
    for (QGroupBox* box : window->findChildren<QGroupBox*>())
        containers << box;
    containers << window->findChildren<QWidget*>(QStringLiteral("Panel1"));
    for (QWidget* container : containers) {
        const QList<QWidget*> controls = controls_of(container);
        for (int i = 0; i < controls.size(); ++i)
            for (int j = i + 1; j < controls.size(); ++j) {
                const QWidget* a = controls[i];
                const QWidget* b = controls[j];
                if (!a->geometry().intersects(b->geometry()) || fixed_seam(a, b))
                    continue;
                QFAIL(qPrintable(QStringLiteral("%1 overlaps %2 in %3").arg(a->objectName(), b->objectName(),
                                                                         container->objectName())));
            }
        auto* box = qobject_cast<QGroupBox*>(container);
        if (!box)
            continue;
        const QRect frame = box_part(box, QStyle::SC_GroupBoxFrame);
        const QRect title = box_part(box, QStyle::SC_GroupBoxLabel);
        QVERIFY2(frame.contains(title.adjusted(0, frame.top(), 0, 0).topRight()) || title.right() < frame.right(),
                 qPrintable(box->objectName() + " caption is cut"));
        for (const QWidget* c : controls) {
            const QRect g = c->geometry();
            QVERIFY2(g.top() > frame.top() && frame.contains(g) && !g.intersects(title),
                     qPrintable(c->objectName() + " is not clear inside " + box->objectName()));
        }
    }
    for (const QLabel* l : window->findChildren<QLabel*>())
        if (!l->text().isEmpty())
            QVERIFY2(l->sizeHint().width() <= l->width(), qPrintable(l->objectName() + " text is cut"));
    for (const QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        bool fits = b->sizeHint().width() <= b->width();
        if (qobject_cast<const QPushButton*>(b)) {
            // A push button's size hint has a minimum width of its own; its text must fit
            // the area the style draws it in.
            QStyleOptionButton opt;
            opt.initFrom(b);
            opt.text = b->text();
            const QRect area = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
            fits = b->fontMetrics().horizontalAdvance(b->text()) <= area.width();
        }
        QVERIFY2(fits, qPrintable(b->objectName() + " text is cut " + QString::number(b->sizeHint().width())));
    }
}

bool columns_line_up(const QFont& f)
{
    const QFontMetrics m(f);
    return m.horizontalAdvance(QStringLiteral("Host:<0x13><0x3E><0x02>"))
        == m.horizontalAdvance(QStringLiteral("PSU :[0x00]{0x5A}      "));
}

} // namespace

class look_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void controls_clear_of_each_other_and_the_frames();
    void monitor_font_is_installed_and_fixed_pitch();
    void fixed_pitch_fallback_data();
    void fixed_pitch_fallback();
    void change_font_offers_the_drawn_font();
};

void look_test::controls_clear_of_each_other_and_the_frames()
{
    TCommandFrm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    check_layout(&w);

    int index = -1;
    TADetectFrm chooser(&w, {"COM1"}, &index);
    chooser.show();
    check_layout(&chooser);
    TfAbout about(&w);
    about.show();
    check_layout(&about);
}

void look_test::monitor_font_is_installed_and_fixed_pitch()
{
    TCommandFrm w;
    const QFont f = w.MonMem->font();
    QVERIFY2(QFontDatabase::hasFamily(f.family()), qPrintable(f.family()));
    QCOMPARE(QFontInfo(f).family(), f.family());
    QCOMPARE(QFontInfo(f).pixelSize(), 11);
    QVERIFY(columns_line_up(f));
}

void look_test::fixed_pitch_fallback_data()
{
    QTest::addColumn<QStringList>("families");
    QTest::newRow("not installed") << QStringList{"No Such Family 7f3a"};
    QTest::newRow("proportional") << QStringList{QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()};
    QTest::newRow("none") << QStringList{};
}

void look_test::fixed_pitch_fallback()
{
    QFETCH(QStringList, families);
    const QFont f = fixed_pitch_font(families, 11);
    QVERIFY2(QFontDatabase::hasFamily(f.family()), qPrintable(f.family()));
    QVERIFY(draws_fixed_pitch(f));
    QVERIFY(columns_line_up(f));
    QCOMPARE(QFontInfo(f).pixelSize(), 11);
}

void look_test::change_font_offers_the_drawn_font()
{
    // The real chooser, confirmed without a change as soon as it is up.
    TCommandFrm w;
    const QFont before = w.MonMem->font();
    QFont offered;
    bool accepted = false;
    std::function<void()> confirm = [&] {
        if (auto* d = qobject_cast<QFontDialog*>(QApplication::activeModalWidget())) {
            offered = d->currentFont();
            d->accept();
            accepted = true;
        } else {
            QTimer::singleShot(10, confirm);
        }
    };
    QTimer::singleShot(0, confirm);
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, [] {
        if (QWidget* d = QApplication::activeModalWidget())
            d->close();
    });
    give_up.start(10000);
    w.ChangeFont1->trigger();
    QVERIFY(accepted);
    QCOMPARE(offered.family(), QFontInfo(before).family());
    QCOMPARE(QFontInfo(offered).pixelSize(), 11);
    const QFont after = w.MonMem->font();
    QCOMPARE(QFontInfo(after).family(), QFontInfo(before).family());
    QVERIFY(columns_line_up(after));
}

int main(int argc, char** argv)
{
    brontel_application app(argc, argv);
    look_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_look.moc"
