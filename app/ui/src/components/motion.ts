/** How the header's drop-down panels enter and leave: from just above, growing slightly. */
export const dropdownMotion = {
  initial: { opacity: 0, scale: 0.95, y: -6 },
  animate: { opacity: 1, scale: 1, y: 0 },
  exit: { opacity: 0, scale: 0.95, y: -6 },
  transition: { duration: 0.2, ease: "easeOut" },
} as const;
