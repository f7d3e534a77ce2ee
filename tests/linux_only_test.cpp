// spihost mount (FUSE) and B16 on the desktop (gdk-pixbuf) exist on Linux only: the
// Windows tree says so rather than pass their tests in silence.

#include <gtest/gtest.h>

TEST(SpihostMount, LinuxOnly) {
    GTEST_SKIP() << "spihost mount works through FUSE, which only the Linux build has; spihost.exe has no mount command";
}

TEST(Desktop, LinuxOnly) {
    GTEST_SKIP() << "the gdk-pixbuf loader, MIME type and thumbnailer entry are for Linux desktops";
}
