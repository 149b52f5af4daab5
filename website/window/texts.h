// The texts of the server window, the background-countdown window and the
// cache-clearing window, in program text (GB18030), each with its UTF-8
// form in a comment. Controllers build what the windows show from these.
#pragma once

#include <string_view>

namespace zelmor::window::text {

// The main window.
inline constexpr std::string_view kAddressGroup = "\xb1\xbe\xbb\xfaIP";  // "本机IP"
inline constexpr std::string_view kClientsGroup =
    "\xc1\xac\xbd\xd3\xd6\xd0\xb5\xc4IP";  // "连接中的IP"
inline constexpr std::string_view kHistoryGroup = "\xc0\xfa\xca\xb7\xbc\xc7\xc2\xbc";  // "历史记录"
inline constexpr std::string_view kColumnTime = "\xca\xb1\xbc\xe4";                    // "时间"
inline constexpr std::string_view kColumnChannel = "\xcd\xa8\xb5\xc0";                 // "通道"
inline constexpr std::string_view kColumnAddress = "IP";
inline constexpr std::string_view kColumnMethod = "\xce\xbd\xb4\xca";  // "谓词"
inline constexpr std::string_view kColumnResource =
    "\xc7\xeb\xc7\xf3\xd7\xca\xd4\xb4";                                        // "请求资源"
inline constexpr std::string_view kColumnStatus = "\xd7\xb4\xcc\xac\xc2\xeb";  // "状态码"
inline constexpr std::string_view kColumnTotal = "\xd7\xdc\xba\xc4\xca\xb1";   // "总耗时"

// Its menus.
inline constexpr std::string_view kServerMenu = "&S.\xb7\xfe\xce\xf1\xc6\xf7";  // "&S.服务器"
inline constexpr std::string_view kDisconnectSelectedItem =
    "&C.\xb6\xcf\xbf\xaa\xd1\xa1\xd6\xd0IP";  // "&C.断开选中IP"
inline constexpr std::string_view kDisconnectAllItem =
    "&A.\xb6\xcf\xbf\xaa\xcb\xf9\xd3\xd0IP";  // "&A.断开所有IP"
inline constexpr std::string_view kHistoryMenu =
    "&H.\xc0\xfa\xca\xb7\xbc\xc7\xc2\xbc";  // "&H.历史记录"
inline constexpr std::string_view kHistoryOnItem =
    "&S.\xc6\xf4\xd3\xc3\xc0\xfa\xca\xb7\xbc\xc7\xc2\xbc";  // "&S.启用历史记录"
inline constexpr std::string_view kDeleteSelectedItem =
    "&D.\xc9\xbe\xb3\xfd\xd1\xa1\xd6\xd0\xbc\xc7\xc2\xbc";  // "&D.删除选中记录"
inline constexpr std::string_view kDeleteAllItem =
    "&A.\xc9\xbe\xb3\xfd\xc8\xab\xb2\xbf\xbc\xc7\xc2\xbc";              // "&A.删除全部记录"
inline constexpr std::string_view kWindowMenu = "&W.\xb4\xb0\xbf\xda";  // "&W.窗口"
inline constexpr std::string_view kBackgroundItem =
    "&H.\xd7\xaa\xc8\xeb\xba\xf3\xcc\xa8\xd4\xcb\xd0\xd0";                // "&H.转入后台运行"
inline constexpr std::string_view kSettingsMenu = "&S.\xc9\xe8\xd6\xc3";  // "&S.设置"
inline constexpr std::string_view kClearCacheItem =
    "&D.\xc7\xe5\xbf\xd5\xc7\xeb\xc7\xf3\xbb\xba\xb4\xe6";  // "&D.清空请求缓存"

// The boxes the menus ask.
inline constexpr std::string_view kDisconnectAllTitle =
    "\xb6\xcf\xbf\xaa\xcb\xf9\xd3\xd0IP";  // "断开所有IP"
inline constexpr std::string_view kDisconnectAllQuestion =
    "\xc8\xb7\xb6\xa8\xb6\xcf\xbf\xaa\xc1\xd0\xb1\xed\xd6\xd0\xb5\xc4\xcb\xf9\xd3\xd0\xbf\xcd\xbb"
    "\xa7\xc2\xf0\xa3\xbf";  // "确定断开列表中的所有客户吗？"
// "您即将启动清空请求缓存功能。" CR LF "启动后一段时间，服务器运行速度将暂时变慢。" CR LF
// "确定要继续吗？" CR LF "注意：后续版本更新可能将此功能移至服务器监测系统中。"
inline constexpr std::string_view kClearCacheWarning =
    "\xc4\xfa\xbc\xb4\xbd\xab\xc6\xf4\xb6\xaf\xc7\xe5\xbf\xd5\xc7\xeb\xc7\xf3\xbb\xba\xb4\xe6\xb9"
    "\xa6\xc4\xdc\xa1\xa3\r\n"
    "\xc6\xf4\xb6\xaf\xba\xf3\xd2\xbb\xb6\xce\xca\xb1\xbc\xe4\xa3\xac\xb7\xfe\xce\xf1\xc6\xf7\xd4"
    "\xcb\xd0\xd0\xcb\xd9\xb6\xc8\xbd\xab\xd4\xdd\xca\xb1\xb1\xe4\xc2\xfd\xa1\xa3\r\n"
    "\xc8\xb7\xb6\xa8\xd2\xaa\xbc\xcc\xd0\xf8\xc2\xf0\xa3\xbf\r\n"
    "\xd7\xa2\xd2\xe2\xa3\xba\xba\xf3\xd0\xf8\xb0\xe6\xb1\xbe\xb8\xfc\xd0\xc2\xbf\xc9\xc4\xdc\xbd"
    "\xab\xb4\xcb\xb9\xa6\xc4\xdc\xd2\xc6\xd6\xc1\xb7\xfe\xce\xf1\xc6\xf7\xbc\xe0\xb2\xe2\xcf\xb5"
    "\xcd\xb3\xd6\xd0\xa1\xa3";

// The background-countdown window.
inline constexpr std::string_view kCountdownCaption =
    "\xd2\xfe\xb2\xd8\xb3\xcc\xd0\xf2";  // "隐藏程序"
// "ZELMOR 将在数秒后转入后台运行。您可以取消或者立刻隐藏。"
inline constexpr std::string_view kCountdownMessage =
    "ZELMOR \xbd\xab\xd4\xda\xca\xfd\xc3\xeb\xba\xf3\xd7\xaa\xc8\xeb\xba\xf3\xcc\xa8\xd4\xcb\xd0"
    "\xd0\xa1\xa3\xc4\xfa\xbf\xc9\xd2\xd4\xc8\xa1\xcf\xfb\xbb\xf2\xd5\xdf\xc1\xa2\xbf\xcc\xd2\xfe"
    "\xb2\xd8\xa1\xa3";
inline constexpr std::string_view kHideButton = "&H.\xd2\xfe\xb2\xd8";    // "&H.隐藏"
inline constexpr std::string_view kCancelButton = "&C.\xc8\xa1\xcf\xfb";  // "&C.取消"

// The cache-clearing window.
inline constexpr std::string_view kClearingCaption =
    "\xc7\xe5\xbf\xd5\xc7\xeb\xc7\xf3\xbb\xba\xb4\xe6";  // "清空请求缓存"
inline constexpr std::string_view kClearingStarting =
    "\xbb\xba\xb4\xe6\xc7\xe5\xbf\xd5\xbc\xb4\xbd\xab\xbf\xaa\xca\xbc ..";  // "缓存清空即将开始 .."
inline constexpr std::string_view kClearingSearching =
    "\xd5\xfd\xd4\xda\xd1\xb0\xd5\xd2\xcb\xf9\xd3\xd0\xbb\xba\xb4\xe6\xce\xc4\xbc\xfe"
    " ..";  // "正在寻找所有缓存文件 .."
inline constexpr std::string_view kClearingDeleting =
    "\xd5\xfd\xd4\xda\xc7\xe5\xbf\xd5\xbb\xba\xb4\xe6 ..";  // "正在清空缓存 .."
inline constexpr std::string_view kClearingDone =
    "\xbb\xba\xb4\xe6\xc7\xe5\xbf\xd5\xcd\xea\xb3\xc9\xa1\xa3";       // "缓存清空完成。"
inline constexpr std::string_view kCloseButton = "\xb9\xd8\xb1\xd5";  // "关闭"

}  // namespace zelmor::window::text
