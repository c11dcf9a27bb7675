// Runs after the stand-in and the panel's rule file: the panel's user may start and stop the game
// server's unit and nothing else; every other request is left to polkit's defaults (null here).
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
  ["a different service's action", "org.freedesktop.login1.reboot", undefined, undefined, "hearthpanel", null]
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
