"use strict";
cockpit.spawn(["uname", "-n"]).then(out => {
  document.getElementById("hello").textContent = "Host " + out.trim();
});
