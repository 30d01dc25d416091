// A status bar for the windows that carry one of their own (pack details, event log): no size
// grip and no context menu.
#pragma once

#include <QStatusBar>

class CPlainStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit CPlainStatusBar(QWidget* parent = nullptr) : QStatusBar(parent)
    {
        setSizeGripEnabled(false);
        setContextMenuPolicy(Qt::PreventContextMenu);
    }
};
