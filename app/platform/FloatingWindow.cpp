#include "FloatingWindow.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstring>

namespace {

xcb_connection_t* x11Connection()
{
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    free(reply);
    return a;
}

// Marks each dialog window as kept above when it is about to be mapped.
class DialogsAbove : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            // The platform window exists and is not mapped yet: the state
            // goes on with the mapping, without re-creating the window.
            if (dialog && dialog->isWindow() && dialog->windowHandle())
                dialog->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, true);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

namespace FloatingWindow {

void keepDialogsAbove()
{
    static QPointer<DialogsAbove> filter;
    if (filter || !qApp)
        return;
    filter = new DialogsAbove(qApp);
    qApp->installEventFilter(filter);
}

void joinAllDesktops(QWidget* window)
{
    xcb_connection_t* c = x11Connection();
    if (!c || !window || !window->windowHandle())
        return;
    const xcb_window_t w = xcb_window_t(window->winId());
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    if (desktop == XCB_ATOM_NONE)
        return;
    const uint32_t all = 0xFFFFFFFF;
    // The property covers a window manager that reads it at mapping; the
    // client message one that manages the window already.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen) {
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = desktop;
        ev.data.data32[0] = all;
        ev.data.data32[1] = 2; // source: pager/tool
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }
    xcb_flush(c);
}

void setTransparentForInput(QWidget* window, bool transparent)
{
    if (!window)
        return;
    // On a created window the flag goes straight to the platform window,
    // which empties or restores its input shape without re-mapping it.
    if (QWindow* handle = window->windowHandle()) {
        handle->setFlag(Qt::WindowTransparentForInput, transparent);
        // Restoring leaves an input shape of the window's size at this
        // moment, which a later resize does not follow: remove the shape,
        // so that input again covers the whole window at any size.
        xcb_connection_t* c = x11Connection();
        if (!transparent && c) {
            xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, xcb_window_t(window->winId()), 0, 0,
                           XCB_NONE);
            xcb_flush(c);
        }
        return;
    }
    window->setWindowFlag(Qt::WindowTransparentForInput, transparent);
}

bool canBeSeeThrough()
{
    xcb_connection_t* c = x11Connection();
    if (!c) {
        // Wayland composites every window; offscreen and others draw none.
        return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    }
    // A compositing manager owns the selection _NET_WM_CM_S<screen>.
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype dot = display.lastIndexOf('.');
    const qsizetype colon = display.lastIndexOf(':');
    const QByteArray screen = dot > colon ? display.mid(dot + 1) : QByteArray("0");
    const xcb_atom_t selection = atom(c, (QByteArray("_NET_WM_CM_S") + screen).constData());
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
    free(reply);
    return owned;
}

} // namespace FloatingWindow
