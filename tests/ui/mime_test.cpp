// The file types the package defines: a desktop tells 1.0 catalogs from 1.2
// ones (and from other files named .QX) by their first bytes.
#include "support/catwriter.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <QMimeDatabase>
#include <QString>

#include <cstdlib>
#include <filesystem>

using namespace testcat;

TEST(Mime, OneZeroCatalogsAreTheirOwnType) {
    ttempdir t;
    // The definitions as a desktop has them once the package is installed.
    std::filesystem::create_directories(t.path("share/mime/packages"));
    std::filesystem::copy_file(MIMEXML, t.path("share/mime/packages/qx10to12.xml"));
    const std::string update =
        "update-mime-database '" + t.path("share/mime") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(update.c_str()), 0);
    ::setenv("XDG_DATA_DIRS", t.path("share").c_str(), 1);

    const ttree tree = randomtree(71, 20);
    save(t.path("OLD.QX"), write10(tree, {}));
    save(t.path("new.qx"), expect12(tree, 0));
    save(t.path("renamed.bin"), write10(tree, {}));
    save(t.path("other.qx"), bytes(100, 'o'));
    QMimeDatabase db;
    auto type = [&](const char* f) {
        return db.mimeTypeForFile(QString::fromStdString(t.path(f))).name().toStdString();
    };
    EXPECT_EQ(type("OLD.QX"), "application/x-quorvantelix-catalog-1-0");
    EXPECT_EQ(type("renamed.bin"), "application/x-quorvantelix-catalog-1-0");
    EXPECT_EQ(type("new.qx"), "application/x-quorvantelix-catalog-1-2");
    EXPECT_NE(type("other.qx"), "application/x-quorvantelix-catalog-1-0");
}
