/*
 * Runs the self-update check and install over the shared Updates state, and the background loop
 * that repeats the check. check_for_update tries check_lock, resets the message and progress, then
 * runs run_check, which parses the feed address, builds an Updater, reads the feed, and downloads
 * and verifies any newer package. Any failure text is then left in update_message and the tray is
 * refreshed. install_ready_update tries the same check_lock, so a check and an install cannot
 * overlap. It keeps ready_update's mutex held while the package replaces the program file.
 */
#include "updates/updates.h"

#include <limits>
#include <new>

#include "context/context.h"
#include "core/build_config.h"
#include "core/certificates.h"
#include "core/url.h"
#include "desktop/tray.h"
#include "preferences/store.h"
#include "shell/shell.h"
#include "updates/updater.h"

namespace halyx_desktop::updates {

namespace {

constexpr const char* kAlreadyRunning = "An update check is already running";
constexpr const char* kChecking = "Checking for updates…";
constexpr const char* kInvalidAddress = "Invalid update address";
constexpr const char* kUntrustedAddress = "Updates require a trusted HTTPS address";
constexpr const char* kCheckFailed = "Could not check for updates. Try again later.";
constexpr const char* kUpToDate = "Halyx is up to date";
constexpr const char* kDownloadNotHttps = "Update download must use HTTPS";
constexpr const char* kDownloadFailed = "Update could not be downloaded or its signature could not be verified";
constexpr const char* kWaitForCheck = "Wait for the update check to finish";
constexpr const char* kCheckFirst = "Check for updates first";
constexpr const char* kInstallFailed = "Could not install the update";

// kLoopStep is the length of each wait in the loop. kLoopInterval is six hours (21,600 s), so a
// check becomes due on the first 30-second step after that much monotonic time.
constexpr auto kLoopStep = std::chrono::seconds(30);
constexpr auto kLoopInterval = std::chrono::seconds(21'600);

std::string ready_text(const std::string& version) {
    return "Halyx " + version + " is ready. Save your work before installing.";
}

std::string downloading_text(const std::string& version) { return "Downloading Halyx " + version + "…"; }

// The field's own mutex is held only for the assignment, so no two field locks are held at once
// through put.
template <class T, class V>
void put(Locked<T>& field, V&& value) {
    std::lock_guard lock(field.mutex);
    field.value = std::forward<V>(value);
}

// Memory that runs out during a step fails the check with that step's text,
// as any other failure of it does.
template <class Step>
auto or_on_no_memory(const char* text, Step step) -> decltype(step()) {
    // Only std::bad_alloc becomes the step's text; any other exception still reaches the caller.
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return fail(text);
    }
}

// Steps 3 to 11 of a check; the caller holds check_lock and does step 12.
Status run_check(Updates& updates, const UpdateSource& source, std::stop_token stop) {
    // 3. The feed address.
    auto endpoint = url::parse(source.feed_url);
    if (!endpoint) return fail(kInvalidAddress);
    // An address carrying a user or password is refused just like one that is not https.
    if (endpoint->scheme != "https" || !endpoint->user.empty() || !endpoint->password.empty())
        return fail(kUntrustedAddress);

    // 4. The updater, with the feed as its only endpoint.
    auto updater = Updater::build(Updater::Settings{*endpoint, source.public_key, source.signed_version_required,
                                                    source.running, source.target, source.check_limit,
                                                    source.extra_pem, source.max_feed_bytes,
                                                    source.max_package_bytes});
    if (!updater) return fail(updater.error());

    // 5. The feed.
    auto found = or_on_no_memory(kCheckFailed, [&] { return updater->check(stop); });
    // Whatever went wrong with the feed, only kCheckFailed is shown; the Updater's own text is
    // dropped.
    if (!found) return fail(kCheckFailed);

    // 6. Nothing newer: an update downloaded earlier is dropped.
    if (!*found) {
        put(updates.ready_update, std::nullopt);
        put(updates.update_message, std::string(kUpToDate));
        return success();
    }

    // 7. A newer version, downloaded over https only.
    const UpdateDescriptor& update = **found;
    // This is tested here as well as in Updater::download, so the user sees kDownloadNotHttps
    // rather than the general download failure.
    if (url::scheme_of(update.url) != "https") return fail(kDownloadNotHttps);

    // 8. That version is ready already.
    bool already_ready = false;
    {
        std::lock_guard lock(updates.ready_update.mutex);
        // Only the version text is compared. A ready package of the same version is kept and not
        // downloaded again.
        already_ready = updates.ready_update.value && updates.ready_update.value->version == update.version;
    }
    if (already_ready) {
        put(updates.update_message, ready_text(update.version));
        return success();
    }

    // 9. The download, with its progress.
    put(updates.update_message, downloading_text(update.version));
    // Sums the lengths the progress callback is given. For example, after 3 MiB of a 12 MiB total,
    // download_progress gives 25.
    std::uint64_t received = 0;
    auto package = or_on_no_memory(kDownloadFailed, [&] {
        return updater->download(
            update, source.download_limit,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
                received += length;
                put(updates.update_progress, download_progress(received, total));
            },
            stop);
    });

    // 10. A failed download or signature check keeps what was ready before.
    if (!package) return fail(kDownloadFailed);

    // 11. Ready.
    put(updates.update_message, ready_text(update.version));
    // Set after the message, keeping the order update_message before ready_update.
    put(updates.ready_update, ReadyUpdate{update.version, std::move(*package)});
    return success();
}

// Not due while no account is signed in or automatic updates are off. Otherwise it is due when no
// check has run yet, or once kLoopInterval has passed since the last one ended.
bool check_due(shell::App& app, const std::optional<std::chrono::steady_clock::time_point>& last_check_end) {
    if (!preferences::signed_in_account(app)) return false;
    if (!preferences::current_preferences(app).autoUpdates) return false;
    return !last_check_end || app.clock().monotonic_now() - *last_check_end >= kLoopInterval;
}

}  // namespace

std::optional<std::uint8_t> download_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
    // An unknown or zero total would leave nothing to divide by, so no percentage is given.
    if (!total || *total == 0) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // For received 50 and total 200: 5000 / 200 = 25. For received 2^63, which exceeds kMax / 100,
    // scaled saturates at kMax and the result is clamped to 100.
    const std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
}

// The limits keep UpdateSource's defaults; only the address, key, version rule, running version,
// target and certificates come from the build and context.
UpdateSource compiled_update_source(const shell::App& app) {
    const auto& ctx = app.context();
    UpdateSource source;
    source.feed_url = build::kUpdateFeedUrl;
    source.public_key = ctx.updater.public_key;
    source.signed_version_required = ctx.updater.signed_version_required;
    source.running = ctx.identity.version;
    source.target = std::string(platform_target());
    source.extra_pem = std::string(embedded_dev_certificates());
    return source;
}

Status check_for_update(shell::App& app, std::stop_token stop) {
    return check_for_update(app, compiled_update_source(app), stop);
}

Status check_for_update(shell::App& app, const UpdateSource& source, std::stop_token stop) {
    auto updates = app.state<Updates>();
    // With no Updates state registered, the call is reported as a failed check.
    if (!updates) return fail(kCheckFailed);

    // 1. One check or install at a time, never queued.
    std::unique_lock check(updates->check_lock, std::try_to_lock);
    // A second caller fails at once instead of waiting behind the running check or install.
    if (!check.owns_lock()) return fail(kAlreadyRunning);

    // 2.
    put(updates->update_message, std::string(kChecking));
    put(updates->update_progress, std::nullopt);

    Status result = run_check(*updates, source, stop);

    // 12.
    put(updates->update_progress, std::nullopt);
    // On success the message run_check left stays, either up to date or ready.
    if (!result) put(updates->update_message, result.error());
    refresh_tray(app);
    // check_lock is held through refresh_tray, so no other check or install starts before the tray
    // is refreshed.
    check.unlock();
    return result;
}

bool update_ready(shell::App& app) {
    auto state = app.state<Updates>();
    if (!state) return false;
    std::lock_guard lock(state->ready_update.mutex);
    return state->ready_update.value.has_value();
}

Status install_ready_update(shell::App& app) {
    auto updates = app.state<Updates>();
    if (!updates) return fail(kCheckFirst);

    // 1.
    std::unique_lock check(updates->check_lock, std::try_to_lock);
    // An install shares check_lock with checks, so it cannot replace a package that a check is
    // still writing.
    if (!check.owns_lock()) return fail(kWaitForCheck);

    // 2. Held for the whole install; released before check_lock.
    std::lock_guard ready(updates->ready_update.mutex);
    if (!updates->ready_update.value) return fail(kCheckFirst);

    // 3. The facility's own failure is not shown; the update stays ready.
    auto program = app.program_file();
    // install_package's own failure text is discarded, and ready_update stays set, so a later
    // install can try again.
    if (!program || !install_package(*program, updates->ready_update.value->package)) return fail(kInstallFailed);
    // The restart is asked for only after the package has taken the program file's place.
    app.restart();
    return success();
}

void auto_update_loop(shell::App& app, std::stop_token stop) {
    run_update_loop(
        app, [](std::stop_token s) { return shell::sleep_for(kLoopStep, s); },
        [&app](std::stop_token s) { (void)check_for_update(app, s); }, stop);
}

void run_update_loop(shell::App& app, const std::function<bool(std::stop_token)>& wait_step,
                     const std::function<void(std::stop_token)>& check, std::stop_token stop) {
    // 1.
    if (!wait_step(stop)) return;
    // 2. The interval runs on the monotonic clock, which stands still while
    // the computer sleeps; a check that failed or was refused counts too.
    std::optional<std::chrono::steady_clock::time_point> last_check_end;
    // Ends only when wait_step reports a stop.
    for (;;) {
        if (check_due(app, last_check_end)) {
            check(stop);
            // The interval counts from when check returned, not from when it started.
            last_check_end = app.clock().monotonic_now();
        }
        if (!wait_step(stop)) return;
    }
}

}  // namespace halyx_desktop::updates
