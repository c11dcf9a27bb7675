// A stand-in for the part of polkit's rules API that rule files use, loaded before them in the
// same engine polkit runs them in. It keeps the rules in order, as polkit does; `decide` asks
// them in that order and takes the first answer, null meaning none.
var polkit = {
  Result: {
    NO: "no",
    YES: "yes",
    AUTH_SELF: "auth_self",
    AUTH_SELF_KEEP: "auth_self_keep",
    AUTH_ADMIN: "auth_admin",
    AUTH_ADMIN_KEEP: "auth_admin_keep",
    NOT_HANDLED: null
  },
  rules: [],
  addRule: function (rule) { this.rules.push(rule); },
  addAdminRule: function () {},
  log: function (message) { print(message); }
};

function Action(id, details) {
  this.id = id;
  this.lookup = function (key) { return details[key]; };
}

function Subject(user) {
  this.user = user;
  this.groups = [user];
  this.local = false;
  this.active = false;
  this.isInGroup = function (group) { return this.groups.indexOf(group) >= 0; };
  this.isInNetGroup = function () { return false; };
}

function decide(action, subject) {
  for (var i = 0; i < polkit.rules.length; i++) {
    var result = polkit.rules[i](action, subject);
    if (result !== undefined && result !== null) return result;
  }
  return null;
}
