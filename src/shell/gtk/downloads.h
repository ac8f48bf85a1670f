// The downloads the page rule lets go on (page_rule.h): where each file is
// saved, under which name, and what the user is told of it. Main thread only.
//
// A file is saved in the user's Downloads folder: the one user-dirs.dirs
// names (XDG_DOWNLOAD_DIR), or, where it names none or the home folder
// itself, "Downloads" in the home folder, made when missing. Its name is the
// server's made plain (core/download_name.h), numbered as browsers number
// them while that name is taken ("report (1).pdf"), and reserved by making
// the file before WebKit writes; WebKit may then overwrite that one file and
// no other, so no file or folder already there is ever replaced or removed.
// A configured folder that is missing, or no folder, fails the download.
//
// A desktop notification names the file and the folder while it is saved and
// offers to cancel it; the same notification then says it is saved, or why
// it could not be ("Could not save report.pdf: …"). A cancelled download's
// notification closes. A download that fails or is cancelled leaves no file.
// They answer the user's own click: nothing here holds them back.
#pragma once

typedef struct _WebKitDownload WebKitDownload;

namespace halyx_desktop::shell {
class App;
}

namespace halyx_desktop::shell::gtk {

// Takes a download the page rule let go on, at its start.
void save_download(App& app, WebKitDownload* download);

// Before the application goes: its downloads tell it nothing more.
void forget_downloads(const App& app);

}  // namespace halyx_desktop::shell::gtk
