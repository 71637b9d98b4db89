/*
 * Gives tests a concrete ControlWindowDelegate in which each override has an empty body, so that a
 * derived delegate replaces just the methods it checks.
 */
#pragma once

// A control window delegate that ignores every request; a test overrides the
// requests it records.

#include "ControlWindowController.h"

struct IgnoringControlDelegate : ControlWindowDelegate {
    void controlDidRequestShowTranscript() override {}
    void controlDidRequestClickThrough() override {}
    void controlDidRequestScreenShare() override {}
    void controlDidRequestSavedTranscripts() override {}
    void controlDidRequestRestartServer() override {}
    void controlDidRequestQuit() override {}
    void controlDidRequestMode(const QString&) override {}
    void controlDidRequestEngine(const QString&) override {}
    void controlDidRequestAppMode(const QString&) override {}
    void controlDidRequestAccount() override {}
    // The completion is dropped uncalled; a test that waits for an account answer has to override
    // this.
    void controlDidRequestAccountAction(const QString&, const QJsonObject&, AccountCompletion) override {}
};
