#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
// after the socket headers: the interface rows need their address types
#include <iphlpapi.h>
#include <netioapi.h>

#include <future>
#include <mutex>
#include <thread>

#include "client/platform/network_watch.h"

namespace client::platform {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"PeloraVPN.NetworkWatch";

// A hidden top-level window (message-only windows get no power broadcasts) on a thread of its
// own, and the IP interface notification, both calling `changed`.
class WinNetworkWatch : public NetworkWatch {
  public:
    explicit WinNetworkWatch(std::function<void()> changed) : changed_(std::move(changed)) {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        started.wait();
        // Best effort: without it only resume is heard.
        NotifyIpInterfaceChange(AF_UNSPEC, &WinNetworkWatch::on_interface, this, FALSE,
                                &interface_notice_);
    }

    ~WinNetworkWatch() override {
        // Returns once no callback runs any more.
        if (interface_notice_) CancelMibChangeNotify2(interface_notice_);
        if (thread_id_) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

  private:
    void fire() {
        std::lock_guard lock(call_mutex_);
        try {
            changed_();
        } catch (...) {
            // Nothing may leave a system callback.
        }
    }

    static VOID NETIOAPI_API_ on_interface(PVOID self, PMIB_IPINTERFACE_ROW,
                                           MIB_NOTIFICATION_TYPE type) {
        // The first call only confirms the registration.
        if (type != MibInitialNotification) static_cast<WinNetworkWatch*>(self)->fire();
    }

    static LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_POWERBROADCAST &&
            (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND)) {
            auto* self =
                reinterpret_cast<WinNetworkWatch*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self) self->fire();
            return TRUE;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void run(std::promise<void>& ready) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = &WinNetworkWatch::on_message;
        window_class.hInstance = instance;
        window_class.lpszClassName = WINDOW_CLASS;
        RegisterClassW(&window_class);  // a second watch finds it registered
        HWND window = CreateWindowExW(0, WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                      instance, nullptr);
        if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        MSG message;
        // The thread's queue exists once it has been asked for.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        thread_id_ = GetCurrentThreadId();
        ready.set_value();
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (window) DestroyWindow(window);
    }

    std::function<void()> changed_;
    std::mutex call_mutex_;
    std::thread thread_;
    DWORD thread_id_ = 0;
    HANDLE interface_notice_ = nullptr;
};

}  // namespace

std::unique_ptr<NetworkWatch> watch_network(std::function<void()> changed) {
    try {
        return std::make_unique<WinNetworkWatch>(std::move(changed));
    } catch (...) {
        return std::make_unique<NetworkWatch>();
    }
}

}  // namespace client::platform
