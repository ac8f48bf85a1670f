// The downloads the page rule lets go on (page_rule.h): where each file is
// saved, under which name, and what the user is told of it. Main thread only.
//
// A file is saved in the user's Downloads folder: the one user-dirs.dirs
// names (XDG_DOWNLOAD_DIR), or, where it names none or the home folder
// itself, "Downloads" in the home folder, made when missing. A configured
// folder that is missing, or no folder, fails the download at its start.
//
// WebKit writes the file, and its part file, in a folder of the download's
// own, made afresh in the program's private folder for downloads under way;
// nothing appears in the Downloads folder until the file is whole. Then it
// takes the server's name made plain (core/download_name.h), numbered as
// browsers number them while that name is taken ("report (1).pdf"), with an
// operation that never replaces what is there: no file, folder or link
// already in the Downloads folder, or put there meanwhile, is ever replaced,
// followed or removed. The Downloads folder is the one that was there at the
// start, whatever its path names by the end.
//
// A desktop notification names the file and the folder while it is saved and
// offers to cancel it; the same notification then says it is saved, under
// the name it got, or why it could not be ("Could not save report.pdf: …").
// A cancelled download's notification closes. A download that fails, is
// cancelled, loses WebKit's network process or is under way at quit leaves
// no file; at quit its notification closes too.
// They answer the user's own click: nothing here holds them back.
#pragma once

typedef struct _WebKitDownload WebKitDownload;

namespace halyx_desktop::shell {
class App;
}

namespace halyx_desktop::shell::gtk {

// Takes a download the page rule let go on, at its start.
void save_download(App& app, WebKitDownload* download);

// Before the application goes: its downloads under way are cancelled, their
// data removed and their notifications closed; the others tell it nothing more.
void forget_downloads(App& app);

// At the start of the one instance that runs: removes what downloads under
// way when a program was killed left in the program's folder for them.
void remove_left_downloads(App& app);

}  // namespace halyx_desktop::shell::gtk
