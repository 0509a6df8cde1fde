// The bus commands of the control half that change what a call port plays, records and sends
// elsewhere, dispatched as the SIP timer thread dispatches them and checked on the media state
// they leave: SetPlayfile, SetPlaybackSpeed, SetMohFile, SetRecording, SetListener, MoveIVR.
#include <gtest/gtest.h>

#include <string>

#include "bus/bus.h"
#include "callport/call_port_commands.h"
#include "callport/call_port_table.h"
#include "core/lock.h"
#include "media/audio_files.h"
#include "media/media_fixture.h"
#include "media/media_port.h"
#include "media/music_on_hold.h"

namespace {

class play_commands : public media_test::media_fixture {
protected:
  // Stay -1 until leg() has made the ports. A failed ASSERT in SetUp keeps the test body from
  // running, so the tests can index the port tables without checking again.
  int a = -1, c = -1;
  void SetUp() override {
    media_fixture::SetUp();
    store_setting(setting::port_begin, "36500");
    // The range ends below 36903, the port on which the music test receives, so no call port can
    // occupy it.
    store_setting(setting::port_end, "36899");
    reset_rtp_port_cache();
    register_call_port_commands();
    a = leg("cmd-a");
    c = leg("cmd-c");
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
  }
  void TearDown() override {
    // Receivers outlive the hold that opened them, so they are dropped by hand; otherwise the next
    // test would count them too.
    moh_rtps.clear();
    media_fixture::TearDown();
    mutex_guard guard(audio_mutex);
    audio_queue.clear();
    audio_cache.clear();
  }
  static void run(std::string const& body) {
    (void)srv_dispatch(soap_envelope(str(body.c_str())));
  }
  // Addresses port `a` in every case. MoveIVR names its ports in From and To instead, so that test
  // writes its element out.
  static std::string call(char const* command, std::string const& elements) {
    return std::string("<sns:") + command + "><CallID>cmd-a#t</CallID>" + elements + "</sns:" +
           command + ">";
  }
};

TEST_F(play_commands, play_list_loop_and_speed) {
  run(call("SetPlayfile", "<PlayLoop>TRUE</PlayLoop><PlayFile>space5 space3</PlayFile><Speed>2</Speed>"));
  media_port const& port = media_ports[a];
  EXPECT_TRUE(port.play_loop);
  EXPECT_EQ(port.play_list, str("space5 space3"));
  EXPECT_TRUE(port.player.is_open());
  // The first of the two entries is already open in the player; only space3 is still waiting.
  EXPECT_EQ(port.play_queue.size(), 1u);
  // 200 reads of 10 ms make 2 s, far more than the 500 ms pause of space5, so a player that still
  // moved would have reached its end.
  run(call("SetPlaybackSpeed", "<Speed>0</Speed>"));
  // Paused: silence and no end, however long it plays.
  for (int i = 0; i < 200; i++) (void)media_ports[a].player.read(160);
  EXPECT_TRUE(port.player.is_open());
}

TEST_F(play_commands, music_on_hold_set_and_stopped) {
  // The volume rises by 4 per sample towards 65536, which is unity: 16384 samples, about 2 s at
  // 8000 Hz.
  run(call("SetMohFile", "<MOHFile>rtp:36903</MOHFile><MOHDestination>65536</MOHDestination>"
                         "<MOHDelta>4</MOHDelta>"));
  media_port const& port = media_ports[a];
  EXPECT_TRUE(port.moh.is_active());
  EXPECT_EQ(port.moh.kind(), uint32_t(moh_source::rtp));
  EXPECT_EQ(port.moh_destination, 65536);
  EXPECT_EQ(port.moh_delta, 4);
  EXPECT_EQ(moh_rtp_count(), 1);
  run(call("SetMohFile", "<MOHFile></MOHFile><MOHDestination>0</MOHDestination>"
                         "<MOHDelta>-512</MOHDelta>"));
  EXPECT_FALSE(port.moh.is_active());
  // No frame is mixed between the two commands, so the first fade never got to raise the volume.
  EXPECT_EQ(port.moh_volume, 0);
  EXPECT_EQ(port.moh_delta, -512);
  // The receiver stays for the next caller put on hold.
  EXPECT_EQ(moh_rtp_count(), 1);
}

TEST_F(play_commands, recording_started_and_stopped_by_id) {
  run(call("SetRecording", "<ID>tape</ID><RecordCompress>false</RecordCompress>"
                           "<RecordFile>recordings/a.wav</RecordFile><Duration>30</Duration>"));
  // Must be an ASSERT, because at() below throws when the id is absent.
  ASSERT_EQ(media_ports[a].recordings.count(str("tape")), 1u);
  recording_entry const& entry = media_ports[a].recordings.at(str("tape"));
  EXPECT_EQ(entry.file, str("recordings/a.wav"));
  EXPECT_EQ(entry.duration, 30u);
  EXPECT_FALSE(entry.compress);
  EXPECT_TRUE(entry.recorder.is_open());
  // The empty RecordFile is what stops the recording with this id. Its entry is erased, so the
  // reference `entry` must not be used from here on.
  run(call("SetRecording", "<ID>tape</ID><RecordCompress>false</RecordCompress><RecordFile></RecordFile>"));
  EXPECT_TRUE(media_ports[a].recordings.empty());
}

TEST_F(play_commands, listener_added_and_removed) {
  run(call("SetListener", "<Add>cmd-c#t</Add>"));
  EXPECT_EQ(media_ports[a].listeners.count(c), 1u);
  // The listener's stream is filed under the monitored port's index plus an offset, which keeps it
  // apart from a stream that port would feed as an ordinary media peer. After removal the lookup
  // gives -1.
  EXPECT_GE(find_stream(media_ports[c], a + listener_source_offset), 0);
  run(call("SetListener", "<Sub>cmd-c#t</Sub>"));
  EXPECT_TRUE(media_ports[a].listeners.empty());
  EXPECT_EQ(find_stream(media_ports[c], a + listener_source_offset), -1);
}

TEST_F(play_commands, move_ivr_copies_the_media_state_to_the_new_port) {
  run(call("SetPlayfile", "<PlayLoop>true</PlayLoop><PlayFile>space5</PlayFile>"));
  run(call("SetMohFile", "<MOHFile>music.wav</MOHFile><MOHVolume>65536</MOHVolume>"));
  run("<sns:MoveIVR><From>cmd-a#t</From><To>cmd-c#t</To></sns:MoveIVR>");
  media_port const& to = media_ports[c];
  EXPECT_EQ(to.play_list, str("space5"));
  EXPECT_TRUE(to.play_loop);
  EXPECT_EQ(to.moh_file, str("music.wav"));
  EXPECT_EQ(to.moh_volume, 65536);
  // The new port has a music source of its own opened, not just the file name and volume copied.
  EXPECT_TRUE(to.moh.is_active());
}

}  // namespace
