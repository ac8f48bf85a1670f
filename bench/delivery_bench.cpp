// Latency of one notification through the real pipeline: from the stand-in
// service writing a batch's bytes to the notification having been posted to
// the desktop's notification server. The stream attempt (stream_once) reads
// the batch over loopback HTTPS and runs the whole delivery (session checks,
// grouping, the history save, the notification thread); the session cookie
// comes from the fake shell's cookie store and the notifier is the real
// libnotify one, posting to dunst on a private headless desktop (the program
// runs itself under scripts/with-desktop.sh --dunst).
//   halyx_bench_delivery [SAMPLES]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "fake_shell/fake_app.h"
#include "desktop/records.h"
#include "net/http_client.h"
#include "preferences/settings.h"
#include "shell/gtk/gtk_app.h"
#include "standin/certificates.h"
#include "standin/standin.h"
#include "stream/stream_once.h"
#include "support/files.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// The first kWarmUp batches go through the whole loop, but their times are dropped. With the
// default 500 samples the loop sends 520 batches and keeps the last 500.
constexpr int kWarmUp = 20;

// The fake shell for everything but the notifier.
class PipelineApp final : public shell::App {
public:
    // Each member forwards to the FakeApp except notifier, which returns the timing wrapper, and
    // restart, which does nothing. Only the notifier posts to the real desktop.
    PipelineApp(fake::FakeApp& fake, shell::Notifier& notifier) : fake_(fake), notifier_(notifier) {}
    const context::AppContext& context() const override { return fake_.context(); }
    shell::Runtime& runtime() override { return fake_.runtime(); }
    const Clock& clock() const override { return fake_.clock(); }
    shell::Windows& windows() override { return fake_.windows(); }
    shell::CookieStore& cookies() override { return fake_.cookies(); }
    shell::Tray& tray() override { return fake_.tray(); }
    shell::AppMenu& app_menu() override { return fake_.app_menu(); }
    shell::Notifier& notifier() override { return notifier_; }
    shell::LaunchAgent& launch_agent() override { return fake_.launch_agent(); }
    shell::Opener& opener() override { return fake_.opener(); }
    Result<std::filesystem::path> app_data_dir() override { return fake_.app_data_dir(); }
    std::vector<std::string> args() const override { return fake_.args(); }
    bool on_main_thread() const override { return fake_.on_main_thread(); }
    void post_to_main(std::function<void()> work) override { fake_.post_to_main(std::move(work)); }
    void exit(int status) override { fake_.exit(status); }
    void restart() override {}

private:
    // These are references, so the FakeApp and the notifier must outlive this object. run_bench
    // keeps all three on its own stack.
    fake::FakeApp& fake_;
    shell::Notifier& notifier_;
};

// Notes when each post starts and when the notification server has taken it.
class TimingNotifier final : public shell::Notifier {
public:
    explicit TimingNotifier(shell::Notifier& inner) : inner_(inner) {}
    Status set_notifying_application(const std::string& id) override {
        return inner_.set_notifying_application(id);
    }
    bool notifying_application_set() override { return inner_.notifying_application_set(); }
    Status post(const shell::NativeNotification& n, std::function<void(shell::NotificationAnswer)> answer) override {
        // entered is taken just before the inner post and posted just after it returns. The gap
        // between them is the libnotify call to the server. Each call appends one pair in call
        // order, so pair i belongs to the post numbered i.
        const auto entered = Steady::now();
        Status st = inner_.post(n, std::move(answer));
        const auto posted = Steady::now();
        {
            std::lock_guard lock(mutex_);
            // Only the last failure's text is kept. Posts that fail still record their times, so a
            // failure never stalls wait_for.
            if (!st) failure_ = st.error();
            times_.push_back({entered, posted});
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex at once.
        changed_.notify_all();
        return st;
    }
    // The entry and return times of post number i (from 0), once it returned.
    std::optional<std::pair<Steady::time_point, Steady::time_point>> wait_for(std::size_t i,
                                                                           std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate also covers a post that returned before the wait began, in which case this
        // returns at once. It gives nullopt only when limit passes with fewer than i + 1 posts
        // recorded.
        if (!changed_.wait_for(lock, limit, [&] { return times_.size() > i; })) return std::nullopt;
        return times_[i];
    }
    // An empty text means no post has failed so far.
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    shell::Notifier& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Steady::time_point, Steady::time_point>> times_;
    std::string failure_;
};

// Converts a steady-clock duration to fractional microseconds; for example, 1.5 ms gives 1500.0.
double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in their order. The rank is
// rounded to the nearest index: with 500 values, p 0.99 gives 0.99 × 499 + 0.5 = 494.51, so index
// 494. p 0.5 gives index 250, and p 1.0 gives index 499, the maximum.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void report(const char* what, const std::vector<double>& values) {
    std::printf("%-44s median %8.0f us   p99 %8.0f us   max %8.0f us\n", what, percentile(values, 0.5),
                percentile(values, 0.99), percentile(values, 1.0));
}

int run_bench(shell::App& desktop, int samples) {
    halyx_desktop::testing::TempDir certs;
    halyx_desktop::testing::TempDir data;
    halyx_standin::StandIn service;
    // start returns an empty text on success and the failure text otherwise. The certificates go
    // into a temporary directory.
    if (auto error = service.start(certs.path()); !error.empty()) {
        std::fprintf(stderr, "stand-in: %s\n", error.c_str());
        return 1;
    }

    fake::FakeApp fake(data.path());
    fake.start_main_thread();
    // Wraps the real desktop's notifier, so every timed post reaches the notification server.
    TimingNotifier notifier(desktop.notifier());
    PipelineApp app(fake, notifier);
    // The delivery takes the settings and the notification icon from the app's managed objects.
    // Default preferences and an icon path that names no file are enough for it.
    app.manage(std::make_shared<preferences::Settings>(data.path() / "preferences.json",
                                                        preferences::PreferencesMap{}));
    app.manage(std::make_shared<NotificationIcon>(NotificationIcon{"/nonexistent/icon.png"}));
    {
        // Signs an account in on the service and puts the session cookie straight into the fake's
        // cookie store, under its mutex. stream_once then finds the cookie for localhost on path
        // /.
        shell::Cookie c;
        c.name = halyx_standin::kSessionCookie;
        c.value = service.sign_in({"acct-bench", "Bench"});
        c.domain = "localhost";
        c.path = "/";
        std::lock_guard lock(fake.cookies_.mutex);
        fake.cookies_.cookies.push_back(c);
    }

    // The client is built from the text of the service's trust file, so the loopback HTTPS
    // certificate is accepted.
    auto client = net::HttpClient::create(halyx_standin::read_text(service.trust_file()));
    auto endpoint = url::join(*url::parse(service.origin()), "api/v1/notifications/desktop-stream");
    if (!client || !endpoint) {
        std::fprintf(stderr, "cannot make the client or the endpoint\n");
        return 1;
    }
    delivery::Delivered history;
    std::stop_source stop;
    // stream_once runs on its own thread for the whole benchmark. The lambda captures by
    // reference, so app, client, history and stop must live until attempt.wait below.
    auto attempt = std::async(std::launch::async, [&] {
        return stream::stream_once(app, **client, *endpoint, history, data.path() / "delivered.json",
                                   stop.get_token());
    });
    // Batches are sent only after the service counts one open stream, so the first batch has a
    // reader.
    if (!service.wait_for_open_streams(1, 10s)) {
        std::fprintf(stderr, "the stream did not open\n");
        return 1;
    }

    std::vector<double> total, before_post, post;
    for (int i = 0; i < kWarmUp + samples; ++i) {
        // Each batch carries one notification with its own id (b0, b1, …) and a rising unread
        // count. The loop expects batch i to cause the post numbered i.
        const std::string batch = R"({"audience":"acct-bench","unreadCount":)" + std::to_string(i + 1) +
                                  R"(,"notifications":[{"id":"b)" + std::to_string(i) +
                                  R"(","title":"Review requested","body":"Ana asked you to review",)"
                                  R"("href":"/portal/items/)" +
                                  std::to_string(i) + "\"}]}";
        // Taken before send_batch, so every measured time includes writing the batch's bytes.
        const auto sent = Steady::now();
        service.send_batch(batch);
        // This relies on exactly one post per batch, in order. A batch that posts nothing fails
        // the run after 10 s.
        auto times = notifier.wait_for(static_cast<std::size_t>(i), 10s);
        if (!times) {
            std::fprintf(stderr, "notification %d was not posted\n", i);
            return 1;
        }
        if (i >= kWarmUp) {
            // For each sample, total equals before_post plus post, because all three come from the
            // same three time points.
            total.push_back(micros(times->second - sent));
            before_post.push_back(micros(times->first - sent));
            post.push_back(micros(times->second - times->first));
        }
        // Keeps dunst's screen and the waiting notification threads small.
        if (std::system("dunstctl close-all") != 0) return 1;
    }
    if (auto failure = notifier.failure(); !failure.empty()) {
        std::fprintf(stderr, "a post failed: %s\n", failure.c_str());
        return 1;
    }

    // Shutdown order: request stop, end the service's streams so the blocked read returns, wait
    // for the attempt, release the client, then stop the service.
    stop.request_stop();
    service.end_streams();
    attempt.wait();
    client->reset();
    service.stop();

    std::printf("%d notifications (after %d warm-up), one per batch, each posted to dunst\n", samples, kWarmUp);
    report("batch written -> notification posted", total);
    report("  batch written -> post called", before_post);
    report("  post (libnotify to dunst over D-Bus)", post);
    return 0;
}

}  // namespace

// Without HALYX_DESKTOP_INNER, the program runs itself again under with-desktop.sh --dunst, with
// its own path from /proc/self/exe and the same arguments. The inner run is recognised only by
// that variable.
int main(int argc, char** argv) {
    if (std::getenv("HALYX_DESKTOP_INNER") == nullptr) {
        std::string wrapper = std::string(HALYX_SOURCE_DIR) + "/scripts/with-desktop.sh";
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> args{wrapper.data(), const_cast<char*>("--dunst"), self.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        // execv returns only on failure.
        execv(wrapper.c_str(), args.data());
        perror("with-desktop.sh");
        return 1;
    }
    // The sample count defaults to 500. A non-numeric or zero argument makes atoi give 0, which is
    // raised to 1, so the sample vectors are never empty.
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;

    // GTK receives only a program name, so the sample count never reaches its argument parsing.
    char arg0[] = "halyx-bench";
    char* gtk_argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, gtk_argv);
    int result = 1;
    shell::AppBuilder builder;
    // The notifying application is set before any post. run_bench runs on a detached thread
    // because set-up must return for backend.run to start the event loop. desktop.exit ends that
    // loop, and main then returns the result the thread stored in result.
    builder.setup([&](shell::App& desktop) -> Status {
        if (Status st = desktop.notifier().set_notifying_application("Halyx bench"); !st) return st;
        std::thread([&desktop, &result, samples] {
            result = run_bench(desktop, samples);
            desktop.exit(0);
        }).detach();
        return success();
    });
    // The context is built with no assets.
    auto built = backend.build(std::move(builder), *context::build_context({}));
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    backend.run();
    return result;
}
