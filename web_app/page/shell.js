// The shell: page switching, the navigation, and the start-up, which runs
// once every other script has defined its names.
"use strict";

function showPage(id) {
  for (const section of document.querySelectorAll(".page")) {
    section.classList.toggle("active", section.id === id);
  }
  for (const button of document.querySelectorAll(".nav [data-page]")) {
    button.classList.toggle("active", button.dataset.page === id);
  }
  window.scrollTo(0, 0);
  // On narrow windows the navigation is a sideways strip: bring the active
  // button into it.
  const nav = $("nav");
  const active = nav.querySelector("button.active");
  if (active && nav.scrollWidth > nav.clientWidth) {
    nav.scrollLeft = Math.max(0, active.offsetLeft - nav.offsetLeft - 12);
  }
}

for (const button of document.querySelectorAll(".nav button")) {
  button.addEventListener("click", () => showPage(button.dataset.page));
}

buildForms();
loadDemo();
