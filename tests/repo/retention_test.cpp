// The retention table: series of snapshot times against the kept set per
// rule (restic's: per device, each bucket keeps its newest snapshot, the
// newest buckets first; a snapshot kept by several rules lists them all).
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "vlkbackup/repo/maintenance.h"

namespace {

namespace repo = vlkbackup::repo;

// Fills struct tm with years counted from 1900 and months from 0: "2027-01-04 12:00" gives tm_year
// 127 and tm_mon 0. timegm reads the fields as UTC, so the machine's time zone can't move a
// snapshot into another hour or day bucket.
int64_t at(const char *when)	// "YYYY-MM-DD HH:MM", UTC
{
	// Zeroed because the text carries no seconds; they have to be 0.
	struct tm tm = {};
	sscanf(when, "%d-%d-%d %d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min);
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	return (int64_t)timegm(&tm);
}

// One case. A snapshot's time text doubles as its id and as the key in kept, so no time may occur
// twice in a row, not even on two devices.
struct retention_row {
	const char *what;
	repo::keep_policy policy;
	std::vector<std::pair<const char *, const char *>> snaps;	// device, time (its id too)
	std::map<std::string, std::string> kept;			// time -> "rule,rule"
};

// The arguments pass by position into the braces, so their order has to stay that of keep_policy's
// fields.
repo::keep_policy P(int last, int hourly, int daily, int weekly, int monthly, int yearly)
{
	return repo::keep_policy{last, hourly, daily, weekly, monthly, yearly};
}

// A bucket without snapshots uses up no slot: with three days asked, 01-04, 01-03 and 01-01 are
// kept, as 01-02 has none. In the week row, Monday 2027-01-04 opens a new ISO week, so 01-03 and
// 2026-12-29 share the older one and only 01-03 stays. In the month and year row, 2026-12-20 is
// the newest of both December and 2026; 2025 would be a third year.
const retention_row retention_rows[] = {
	{"the newest n",
	 P(3, 0, 0, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sda1", "2027-01-04 11:00"}, {"sda1", "2027-01-04 10:00"},
	  {"sda1", "2027-01-04 09:00"}, {"sda1", "2027-01-03 09:00"}},
	 {{"2027-01-04 12:00", "last"}, {"2027-01-04 11:00", "last"}, {"2027-01-04 10:00", "last"}}},
	{"the newest of each of the newest n days",
	 P(0, 0, 3, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sda1", "2027-01-04 08:00"}, {"sda1", "2027-01-03 23:00"},
	  {"sda1", "2027-01-03 10:00"}, {"sda1", "2027-01-01 09:00"}, {"sda1", "2026-12-31 09:00"}},
	 {{"2027-01-04 12:00", "daily"}, {"2027-01-03 23:00", "daily"}, {"2027-01-01 09:00", "daily"}}},
	{"hours",
	 P(0, 2, 0, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:50"}, {"sda1", "2027-01-04 12:10"}, {"sda1", "2027-01-04 11:59"},
	  {"sda1", "2027-01-04 10:00"}},
	 {{"2027-01-04 12:50", "hourly"}, {"2027-01-04 11:59", "hourly"}}},
	{"ISO weeks across a year's end (Sunday 2027-01-03 is in 2026's week 53)",
	 P(0, 0, 0, 2, 0, 0),
	 {{"sda1", "2027-01-05 10:00"}, {"sda1", "2027-01-04 10:00"}, {"sda1", "2027-01-03 10:00"},
	  {"sda1", "2026-12-29 10:00"}},
	 {{"2027-01-05 10:00", "weekly"}, {"2027-01-03 10:00", "weekly"}}},
	{"months and years, one snapshot kept by both",
	 P(0, 0, 0, 0, 2, 2),
	 {{"sda1", "2027-01-04 10:00"}, {"sda1", "2026-12-20 10:00"}, {"sda1", "2026-12-01 10:00"},
	  {"sda1", "2026-11-15 10:00"}, {"sda1", "2025-06-01 10:00"}},
	 {{"2027-01-04 10:00", "monthly,yearly"}, {"2026-12-20 10:00", "monthly,yearly"}}},
	{"last and daily together",
	 P(1, 0, 2, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sda1", "2027-01-04 11:00"}, {"sda1", "2027-01-03 11:00"},
	  {"sda1", "2027-01-02 11:00"}},
	 {{"2027-01-04 12:00", "last,daily"}, {"2027-01-03 11:00", "daily"}}},
	{"each device on its own",
	 P(1, 0, 0, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sdb1", "2027-01-04 11:00"}, {"sda1", "2027-01-04 10:00"},
	  {"sdb1", "2027-01-04 09:00"}},
	 {{"2027-01-04 12:00", "last"}, {"2027-01-04 11:00", "last"}}},
	{"fewer buckets than asked: every bucket",
	 P(0, 0, 5, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sda1", "2027-01-04 11:00"}, {"sda1", "2027-01-03 11:00"}},
	 {{"2027-01-04 12:00", "daily"}, {"2027-01-03 11:00", "daily"}}},
	{"n < 0: every bucket",
	 P(0, 0, 0, 0, -1, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sda1", "2026-12-04 11:00"}, {"sda1", "2026-12-03 11:00"},
	  {"sda1", "2025-02-03 11:00"}},
	 {{"2027-01-04 12:00", "monthly"}, {"2026-12-04 11:00", "monthly"}, {"2025-02-03 11:00", "monthly"}}},
	{"no rule keeps everything",
	 P(0, 0, 0, 0, 0, 0),
	 {{"sda1", "2027-01-04 12:00"}, {"sda1", "2027-01-03 12:00"}},
	 {{"2027-01-04 12:00", "policy empty"}, {"2027-01-03 12:00", "policy empty"}}},
};

TEST(Retention, KeptSetPerRule)
{
	for (const retention_row &row : retention_rows) {
		SCOPED_TRACE(row.what);
		std::vector<repo::forget_item> items;
		for (auto &[dev, when] : row.snaps)
			items.push_back({when, dev, at(when)});
		std::vector<repo::forget_decision> ds = repo::apply_policy(items, row.policy);
		// Dropped snapshots need a decision too, so the count has to match the input.
		ASSERT_EQ(ds.size(), items.size());
		std::map<std::string, std::string> kept;
		for (const repo::forget_decision &d : ds) {
			if (!d.keep) {
				EXPECT_TRUE(d.reasons.empty());
				continue;
			}
			// Joined in the order given, so "last,daily" also fixes the order of the rules.
			std::string rs;
			for (const std::string &r : d.reasons)
				rs += (rs.empty() ? "" : ",") + r;
			kept[d.item.id] = rs;
		}
		// Comparing whole maps catches a snapshot kept wrongly as well as one missing.
		EXPECT_EQ(kept, row.kept);
		// Newest first within each device.
		for (size_t i = 1; i < ds.size(); i++)
			if (ds[i].item.device == ds[i - 1].item.device) {
				// Equal times pass. Neighbours of different devices are not compared, which leaves
				// the order of the devices open.
				EXPECT_GE(ds[i - 1].item.time, ds[i].item.time);
			}
	}
}

} // namespace
