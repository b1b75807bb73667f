/*
 * Checks how the text of a single directory event is turned into a DirectoryEvent.
 * read_directory_event is given two tables: texts it must accept, each with the exact event
 * expected, and texts it must refuse. Together they fix the rules: the order of keys, extra keys
 * and white space around the object don't matter, while the type name, the kind of each value and
 * the absence of repeated keys do.
 */
#include <gtest/gtest.h>

#include <string>

#include "zolva/core/directory/events.hpp"

namespace dir = zolva::core::directory;
using dir::DirectoryEvent;

TEST(DirectoryEventReading, AcceptedTexts) {
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    DirectoryEvent expected;
  };
  // A note that is missing and one that is null both read as no note, and a missing is_admin reads
  // as false. The limits sent with limits_changed aren't kept. The last row has
  // 18446744073709551615 bytes, the largest 64-bit number, which must arrive without rounding.
  const Case cases[] = {
      {R"({"type":"connected"})", DirectoryEvent::Connected{}},
      {R"({"type":"disconnected"})", DirectoryEvent::Disconnected{}},
      {R"({"type":"devices_changed"})", DirectoryEvent::DevicesChanged{}},
      {R"({"type":"limits_changed","limits":{"max_devices":3}})", DirectoryEvent::LimitsChanged{}},
      {R"( {"user_id":"u","type":"presence","device_id":")" + key + R"(","online":true} )",
       DirectoryEvent::Presence{"u", key, true}},
      {R"({"note":null,"type":"contact_request","from":{"id":"u","email":"e","name":"n"}})",
       DirectoryEvent::ContactRequest{{"u", "e", "n", false}, std::nullopt}},
      {R"({"type":"contact_request","from":{"id":"u","email":"e","name":"n","is_admin":true},"note":"hi"})",
       DirectoryEvent::ContactRequest{{"u", "e", "n", true}, "hi"}},
      {R"({"type":"contact_request","from":{"id":"u","email":"e","name":"n"}})",
       DirectoryEvent::ContactRequest{{"u", "e", "n", false}, std::nullopt}},
      {R"({"type":"contact_updated","user_id":"u","status":"accepted"})",
       DirectoryEvent::ContactUpdated{"u", "accepted"}},
      {R"({"type":"notice","text":""})", DirectoryEvent::Notice{""}},
      {R"({"type":"notice","text":"maintenance at 5"})", DirectoryEvent::Notice{"maintenance at 5"}},
      {R"({"type":"knock","from_device":"d","from_user":"Ann","root_name":"photos","total_bytes":0})",
       DirectoryEvent::Knock{"d", "Ann", "photos", 0}},
      {R"({"type":"knock","from_device":"d","from_user":"Ann","root_name":"r","total_bytes":18446744073709551615})",
       DirectoryEvent::Knock{"d", "Ann", "r", 18446744073709551615ull}},
  };
  for (const auto& c : cases) {
    auto ev = dir::read_directory_event(c.text);
    // Ends the test at the first text that doesn't read, because the lines below open the result.
    ASSERT_TRUE(ev) << c.text << ": " << ev.error().chain();
    EXPECT_EQ(*ev, c.expected) << c.text;
    EXPECT_EQ(dir::event_tag(*ev), dir::event_tag(c.expected));
  }
}

TEST(DirectoryEventReading, RejectedTexts) {
  // "Presence" fails for its capital letter alone, and a repeated key fails even when both values
  // agree. 18446744073709551616 is one more than 64 bits can hold, and -1 and 1.5 are no counts
  // either. An empty text is an error, not an absent event.
  const char* cases[] = {
      "not json",
      "",
      R"({"type":"ping"})",
      R"({"type":"pong"})",
      R"({"type":"Presence","user_id":"u","device_id":"d","online":true})",
      R"({"type":7})",
      R"({"type":null})",
      R"({"kind":"notice","text":"x"})",
      R"(["notice"])",
      R"("notice")",
      R"({"type":"notice"})",
      R"({"type":"notice","text":5})",
      R"({"type":"notice","type":"notice","text":"x"})",
      R"({"type":"notice","text":"x","text":"y"})",
      R"({"type":"notice","text":"x"} trailing)",
      R"({"type":"notice","text":"x"}{"type":"notice","text":"y"})",
      R"({"type":"presence","user_id":"u","device_id":"d","online":"true"})",
      R"({"type":"presence","user_id":"u","online":true})",
      R"({"type":"knock","from_device":"d","from_user":"u","root_name":"r","total_bytes":-1})",
      R"({"type":"knock","from_device":"d","from_user":"u","root_name":"r","total_bytes":1.5})",
      R"({"type":"knock","from_device":"d","from_user":"u","root_name":"r","total_bytes":18446744073709551616})",
      R"({"type":"knock","from_device":"d","from_user":"u","root_name":"r"})",
      R"({"type":"contact_request"})",
      R"({"type":"contact_request","from":{"id":"u","name":"n"}})",
      R"({"type":"contact_request","from":{"id":"u","email":"e","name":"n"},"note":3})",
      R"({"type":"contact_updated","user_id":"u"})",
  };
  for (const char* text : cases) {
    // A failed check here doesn't stop the loop, so one run lists all texts that were wrongly
    // accepted.
    EXPECT_FALSE(dir::read_directory_event(text)) << text;
  }
}
