// The user's part in the program's open-file dialog: a folder holding a file to choose, and the
// choice made as a person makes it (the file selected, the Open button clicked).
#pragma once

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QString>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"

namespace file_dialog_test {

// A folder of the given name below dir, holding notes.txt ("notes").
struct FolderWithNotes {
    FolderWithNotes(const std::filesystem::path& dir, const char* name)
        : folder(QString::fromStdString((dir / name).string())), file(folder + QStringLiteral("/notes.txt"))
    {
        QDir().mkpath(folder);
        write_file_text(std::filesystem::path(file.toStdString()), "notes");
    }

    const QString folder;
    const QString file;
};

// In the open-file dialog: selects file and clicks Open.
inline void choose_with_open(QFileDialog* dlg, const QString& file)
{
    dlg->selectFile(file);
    auto* box = dlg->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(box && box->button(QDialogButtonBox::Open));
    QTest::mouseClick(box->button(QDialogButtonBox::Open), Qt::LeftButton);
}

} // namespace file_dialog_test
