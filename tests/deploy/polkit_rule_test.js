// Runs after the stand-in and the panel's rule file: the panel's user may start and stop the game
// server's unit and start the backup program's units for a backup of the program's own naming,
// the game's user may start and stop the game's unit, and nothing else; every other request is
// left to polkit's defaults (null here).
var manageUnits = "org.freedesktop.systemd1.manage-units";
var cases = [
  // [what, action id, unit, verb, user, expected]
  ["start the game server", manageUnits, "minecraft.service", "start", "hearthpanel", "yes"],
  ["stop the game server", manageUnits, "minecraft.service", "stop", "hearthpanel", "yes"],
  ["restart is not granted", manageUnits, "minecraft.service", "restart", "hearthpanel", null],
  ["reload is not granted", manageUnits, "minecraft.service", "reload", "hearthpanel", null],
  ["another unit", manageUnits, "ssh.service", "stop", "hearthpanel", null],
  ["a unit named like it", manageUnits, "minecraft.service.d", "start", "hearthpanel", null],
  ["the bare unit name", manageUnits, "minecraft", "start", "hearthpanel", null],
  ["no unit at all", manageUnits, undefined, "start", "hearthpanel", null],
  ["another user", manageUnits, "minecraft.service", "start", "tidewatch", null],
  ["root is not this rule's business", manageUnits, "minecraft.service", "start", "root", null],
  ["another systemd action", "org.freedesktop.systemd1.manage-unit-files", "minecraft.service", "start", "hearthpanel", null],
  ["reloading the manager", "org.freedesktop.systemd1.reload-daemon", undefined, undefined, "hearthpanel", null],
  ["a different service's action", "org.freedesktop.login1.reboot", undefined, undefined, "hearthpanel", null],
  ["start a backup", manageUnits, "hearthpanel-backup.service", "start", "hearthpanel", "yes"],
  ["start a restore", manageUnits, "hearthpanel-restore@20260103T120352Z_manual.service", "start", "hearthpanel", "yes"],
  ["restore a before-restore backup", manageUnits, "hearthpanel-restore@20260103T120352Z_before_restore.service", "start", "hearthpanel", "yes"],
  ["start a delete", manageUnits, "hearthpanel-delete@20260103T120352Z_scheduled.service", "start", "hearthpanel", "yes"],
  ["stop a backup is not granted", manageUnits, "hearthpanel-backup.service", "stop", "hearthpanel", null],
  ["stop a restore is not granted", manageUnits, "hearthpanel-restore@20260103T120352Z_manual.service", "stop", "hearthpanel", null],
  ["restart a backup is not granted", manageUnits, "hearthpanel-backup.service", "restart", "hearthpanel", null],
  ["a restore of another name", manageUnits, "hearthpanel-restore@..-etc.service", "start", "hearthpanel", null],
  ["a restore of an escaped name", manageUnits, "hearthpanel-restore@20260103T120352Z_manual\\x2d.service", "start", "hearthpanel", null],
  ["a restore with more after the name", manageUnits, "hearthpanel-restore@20260103T120352Z_manualx.service", "start", "hearthpanel", null],
  ["the restore template itself", manageUnits, "hearthpanel-restore@.service", "start", "hearthpanel", null],
  ["the panel's own unit", manageUnits, "hearthpanel.service", "start", "hearthpanel", null],
  ["the timer is the admin's", manageUnits, "hearthpanel-backup.timer", "start", "hearthpanel", null],
  ["the game's user starts the game", manageUnits, "minecraft.service", "start", "minecraft", "yes"],
  ["the game's user stops the game", manageUnits, "minecraft.service", "stop", "minecraft", "yes"],
  ["the game's user may not restart it", manageUnits, "minecraft.service", "restart", "minecraft", null],
  ["the game's user may not start a restore", manageUnits, "hearthpanel-restore@20260103T120352Z_manual.service", "start", "minecraft", null],
  ["the game's user and another unit", manageUnits, "ssh.service", "stop", "minecraft", null]
];

if (polkit.rules.length !== 1) throw new Error("expected one rule, found " + polkit.rules.length);
var failures = 0;
for (var i = 0; i < cases.length; i++) {
  var c = cases[i];
  var got = decide(new Action(c[1], { unit: c[2], verb: c[3] }), new Subject(c[4]));
  if (got !== c[5]) {
    print("FAIL " + c[0] + ": got " + got + ", want " + c[5]);
    failures++;
  }
}
if (failures > 0) throw new Error(failures + " of " + cases.length + " cases failed");
print("polkit rule: " + cases.length + " cases passed");
