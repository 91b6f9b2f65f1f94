// Runs before the style sheet paints anything: the stored theme decides the first colours.
// The page's script keeps the theme from here on.
(function () {
  var theme = "system";
  try {
    theme = localStorage.getItem("corvane-theme") || theme;
  } catch (e) {
    // Without storage the system decides.
  }
  if (theme !== "light" && theme !== "dark") {
    theme = window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  document.documentElement.setAttribute("data-theme", theme);
})();
