// A page in a window of its own, light and active, as a person would have
// it: keys reach its shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QWidget>
#include <QtTest/QTest>
#include <memory>

#include "theme/palette.hpp"

namespace brevant::test {

// The window owns `content`; 804 by 528 is a page's room in the setup
// window.
inline std::unique_ptr<QWidget> active_window(QWidget* content, QSize size = {804, 528}) {
    auto window = std::make_unique<QWidget>();
    window->setPalette(theme::light_palette());
    (new QVBoxLayout(window.get()))->addWidget(content);
    window->resize(size);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    return window;
}

}  // namespace brevant::test
