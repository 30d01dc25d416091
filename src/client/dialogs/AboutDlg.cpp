/*
 * Builds the about dialog in code: an icon beside the version line and the notice, a separator, a
 * grid of two captioned links, and a default button that accepts. The texts come from resource ids
 * through rc_text and rc_format_args and are converted with to_qstring. Each widget gets an object
 * name carrying its number. The dialog is a nested layout: the icon row first, then the line, the
 * link grid and the right-aligned button row.
 */
#include "client/dialogs/AboutDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QLabel* plain_label(const QString& text, QWidget* parent, const char* name)
{
    auto* l = new QLabel(text, parent);
    // Plain text, so a resource text containing markup characters shows literally instead of as
    // rich text.
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// A link: its text shown, the address opened with the desktop's handler.
QLabel* link_label(const QString& shown, const QString& address, QWidget* parent, const char* name)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::RichText);
    // Both the address and the shown text are HTML-escaped before going into the anchor, so an
    // ampersand or a quote cannot break the markup.
    l->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), shown.toHtmlEscaped()));
    l->setOpenExternalLinks(true);
    // setOpenExternalLinks passes a click to the desktop's handler; this flag lets the link be
    // followed with the mouse or the keyboard and the text be selected.
    l->setTextInteractionFlags(Qt::TextBrowserInteraction);
    return l;
}

} // namespace

namespace {
constexpr uint32_t ABOUT_VERSION_TEXT = 10339, ABOUT_NOTICE_TEXT = 10340;
} // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(to_qstring(rc_format_args(26290, {u"Osmundel"})));
    keep_title_whole(this);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon26298"));
    // A standard style icon drawn at 32 by 32 pixels, so no icon file is needed.
    icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    // The version line and the notice in the chosen language.
    version_ = plain_label(to_qstring(rc_format_args(ABOUT_VERSION_TEXT, {u"Osmundel", u"1.0.8"})), this, "label26291");
    auto* notice = plain_label(to_qstring(rc_text(ABOUT_NOTICE_TEXT)), this, "label26292");
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* web_caption = plain_label(to_qstring(rc_text(26293)), this, "label26293");
    auto* mail_caption = plain_label(to_qstring(rc_text(26294)), this, "label26294");
    QString web = QString::fromLatin1(WEB_ADDRESS), mail = QString::fromLatin1(MAIL_ADDRESS);
    auto* web_link = link_label(web, web, this, "link26295");
    // The same address is shown as text, while the link target gets the mailto scheme in front.
    auto* mail_link = link_label(mail, QStringLiteral("mailto:") + mail, this, "link26296");
    ok_ = new QPushButton(to_qstring(rc_text(27000)), this);
    ok_->setObjectName(QStringLiteral("button1"));
    // As the default button, Enter anywhere in the dialog accepts it.
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->addWidget(version_);
    texts->addWidget(notice);
    // Stretch factor 1 gives the text column all the extra width beside the icon.
    top->addLayout(texts, 1);
    auto* links = new QGridLayout;
    links->addWidget(web_caption, 0, 0);
    links->addWidget(web_link, 0, 1);
    links->addWidget(mail_caption, 1, 0);
    links->addWidget(mail_link, 1, 1);
    // The link column takes the spare width, and the captions keep their natural size.
    links->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    auto* all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addWidget(line);
    all->addLayout(links);
    all->addLayout(buttons);
    // Focus goes to the button once the layout is built, so Space or Enter closes the dialog at
    // once.
    ok_->setFocus();
}
